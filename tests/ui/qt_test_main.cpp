// Runs the Qt tests in a QApplication on the offscreen platform, with the
// per-user configuration folder pointed at a fresh temporary folder, so that
// no test reads or writes the user's own settings.
#include <QApplication>
#include <QByteArray>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  std::string folder = (std::filesystem::temp_directory_path() / "km36-ui-test-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return 1;
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(folder));

  int rc = 0;
  {
    QApplication app(argc, argv);
    QApplication::setApplicationName("KM36");
    ::testing::InitGoogleTest(&argc, argv);
    rc = RUN_ALL_TESTS();
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return rc;
}
