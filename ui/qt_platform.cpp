#include "ui/qt_platform.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>

#include <ctime>

namespace km36::ui {

QtTimer::QtTimer() {
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setSingleShot(false);
  QObject::connect(&timer_, &QTimer::timeout, [this] { Tick.Emit(); });
}

QtTimer::~QtTimer() { timer_.stop(); }

void QtTimer::SetEnabled(bool on) {
  if (on == enabled_) return;  // switching on a running timer keeps its countdown
  enabled_ = on;
  Restart();
}

void QtTimer::SetInterval(int32_t ms) {
  interval_ = ms;
  Restart();
}

// QTimer would fire an interval of 0 as fast as it can; here it never fires.
void QtTimer::Restart() {
  if (enabled_ && interval_ > 0) {
    timer_.start(interval_);  // also restarts a running countdown
  } else {
    timer_.stop();
  }
}

void QtEventPump::DoEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void QtEventPump::Post(std::function<void()> task) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

uint32_t MonotonicTickCounter::GetTickCount() const {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);  // wraps like the counter it stands for
}

}  // namespace km36::ui
