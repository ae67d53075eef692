#pragma once
// The console as a technician uses it, for the end-to-end tests: the real Qt
// main window (offscreen), the termios serial layer and a module model served
// on a pseudo-terminal as COM1. A test names the module's set-up, any further
// ports and the positions an earlier run saved, then drives the widgets.
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "console/window/frmMain.h"
#include "serial/posix/port_map.h"
#include "serial/posix/posix_serial_library.h"
#include "sim/km36_module.h"
#include "sim/memory_settings_store.h"
#include "sim/recording_message_boxes.h"
#include "tests/fakes/own_lock_folder.h"
#include "tests/ui/served_module.h"
#include "ui/main_window_view.h"
#include "ui/qt_platform.h"

namespace km36::test {

class ConsoleOverPty : public ::testing::Test {
protected:
  explicit ConsoleOverPty(sim::Km36Module::Config config = {}) : module(config) {}

  void TearDown() override {
    view.reset();
    window.reset();
    served.Stop();
  }

  // Serves the module as COM1, `morePorts` beside it, and loads and shows the
  // window with the list positions an earlier run saved. Call it under
  // ASSERT_NO_FATAL_FAILURE.
  void StartConsole(const std::string& savedPort, const std::string& savedRate,
                    std::vector<PortMap::Pair> morePorts = {}) {
    std::string error;
    ASSERT_TRUE(served.Start(error)) << error;
    morePorts.emplace_back(1, served.Path());
    serial = std::make_unique<PosixSerialLibrary>(PortMap::FromList(morePorts), locks.Roots());
    settings.SaveSetting(kAppName, kSettingsSection, "ComPort", savedPort);
    settings.SaveSetting(kAppName, kSettingsSection, "Baudrate", savedRate);
    window = std::make_unique<frmMain>(WindowPlatform{*serial, ticks, pump, timers, settings, messages});
    view = std::make_unique<ui::MainWindowView>(*window);
    window->Load();
    view->show();
  }

  template <typename W>
  W* Widget(const char* name) {
    auto* w = qobject_cast<W*>(view->ControlWidget(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QComboBox* List(const char* name) { return Widget<QComboBox>(name); }
  void Click(const char* name) { QTest::mouseClick(Widget<QPushButton>(name), Qt::LeftButton); }
  std::string TextOf(const char* name) { return Widget<QLineEdit>(name)->text().toStdString(); }
  QString MonitorText() { return Widget<QPlainTextEdit>("txtMonitor")->toPlainText(); }

  sim::Km36Module module;
  ServedModule served{module};
  OwnLockFolder locks;
  std::unique_ptr<PosixSerialLibrary> serial;
  ui::MonotonicTickCounter ticks;
  ui::QtEventPump pump;
  ui::QtTimerFactory timers;
  sim::MemorySettingsStore settings;
  sim::RecordingMessageBoxes messages;  // a modal box would stall the test
  std::unique_ptr<frmMain> window;
  std::unique_ptr<ui::MainWindowView> view;
};

}  // namespace km36::test
