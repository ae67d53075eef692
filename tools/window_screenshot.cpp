#include "tools/window_screenshot.h"

#include <QApplication>
#include <QStyle>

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

}  // namespace

QImage MainWindowScreenshot() {
  sim::VirtualClock clock;
  sim::SimSerialLibrary line(clock);
  sim::Km36Module module;
  line.AddPort(1);
  line.AttachModule(1, module);
  sim::MemorySettingsStore settings;
  settings.SaveSetting(kAppName, kSettingsSection, "Baudrate", "5");  // 9600 bit/s
  sim::RecordingMessageBoxes messages;

  frmMain window({line, clock, clock, clock, settings, messages});
  QImage image;
  {
    ui::MainWindowView view(window);
    window.Load();
    window.cmdOpenPort.Press();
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
