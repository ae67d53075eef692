#include "tools/window_screenshot.h"

#include <QApplication>
#include <QStyle>

#include <cstdint>

#include "console/window/frmMain.h"
#include "sim/km36_module.h"
#include "sim/memory_settings_store.h"
#include "sim/recording_message_boxes.h"
#include "sim/sim_serial_library.h"
#include "sim/virtual_clock.h"
#include "ui/main_window_view.h"

namespace km36::tools {
namespace {

constexpr const char* kSetupKeys[] = {"Font", "Style", "Qt"};

constexpr uint16_t kModuleBaudIndex = 6;  // the module runs at 19200 bit/s
constexpr int kScanStepsAtMost = 100'000;  // of 10 ms: a scan of all 16 ports takes far less

}  // namespace

QImage MainWindowScreenshot() {
  sim::VirtualClock clock;
  sim::Km36Module::Config at19200;
  at19200.baudIndex = kModuleBaudIndex;
  sim::Km36Module module(at19200);
  sim::SimSerialLibrary line(clock);
  line.AddPort(1);  // nothing on it
  line.AddPort(2);
  line.AttachModule(2, module);
  sim::MemorySettingsStore settings;
  settings.SaveSetting(kAppName, kSettingsSection, "Baudrate", "5");  // left at 9600 bit/s
  sim::RecordingMessageBoxes messages;

  frmMain window({line, clock, clock, clock, settings, messages});
  QImage image;
  {
    ui::MainWindowView view(window);
    window.Load();
    window.Command1.Press();
    // The scan in virtual time: it ends well within this bound.
    for (int step = 0; step < kScanStepsAtMost && !window.Command1.Enabled(); ++step) clock.RunForMs(10);
    image = view.grab().toImage().convertToFormat(QImage::Format_ARGB32);
  }
  window.Unload();
  image.setText("Font", ui::WindowFontFamily());
  image.setText("Style", QApplication::style()->name());
  image.setText("Qt", QString::fromLatin1(qVersion()));
  return image;
}

bool SameDrawingSetup(const QImage& a, const QImage& b) {
  for (const char* key : kSetupKeys) {
    if (a.text(key) != b.text(key)) return false;
  }
  return true;
}

}  // namespace km36::tools
