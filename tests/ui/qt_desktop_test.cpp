// The desktop adapter: addresses reach the desktop's URL handling as URLs,
// and programs start with their one argument exactly as given, no shell in
// between.
#include <QDesktopServices>
#include <QObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ui/qt_desktop.h"

// Stands in for the browser: the desktop hands it the URLs it would open.
class UrlRecorder : public QObject {
  Q_OBJECT
public:
  std::vector<QUrl> urls;
public Q_SLOTS:
  void Open(const QUrl& url) { urls.push_back(url); }
};

namespace km36::ui {
namespace {

constexpr int kPatienceMs = 10'000;

TEST(QtDesktop, AddressesBecomeUrls) {
  struct Case {
    const char* address;
    const char* url;
  };
  const Case cases[] = {
      {"www.example.com", "http://www.example.com"},
      {" www.example.com/a?b=1 ", "http://www.example.com/a?b=1"},
      {"localhost:8080/x", "http://localhost:8080/x"},
      {"http://www.example.com/", "http://www.example.com/"},
      {"https://www.example.com", "https://www.example.com"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"/tmp/a b.txt", "file:///tmp/a b.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(AddressUrl(c.address).toString().toStdString(), c.url);
  }
  EXPECT_TRUE(AddressUrl("").isEmpty());
  EXPECT_TRUE(AddressUrl("   ").isEmpty());
}

TEST(QtDesktop, OpenAddressHandsTheUrlToTheDesktop) {
  UrlRecorder browser;
  QDesktopServices::setUrlHandler("http", &browser, "Open");
  QtDesktop desktop;
  EXPECT_TRUE(desktop.OpenAddress("www.example.com"));
  EXPECT_FALSE(desktop.OpenAddress(""));
  QDesktopServices::unsetUrlHandler("http");
  EXPECT_EQ(browser.urls, (std::vector<QUrl>{QUrl("http://www.example.com")}));
}

TEST(QtDesktop, StartProgramPassesTheArgumentUntouched) {
  const QString touch = QStandardPaths::findExecutable("touch");
  if (touch.isEmpty()) GTEST_SKIP() << "no touch program";
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  // A shell would split this, expand the $( ) and stop at the semicolon.
  const std::string name = folder.filePath("a b;$(echo x)'*.txt").toStdString();

  QtDesktop desktop;
  ASSERT_TRUE(desktop.StartProgram(touch.toStdString(), name));
  EXPECT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(name); }, kPatienceMs));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path().toStdString()),
                          std::filesystem::directory_iterator{}),
            1);

  EXPECT_FALSE(desktop.StartProgram(folder.filePath("no-such-program").toStdString(), "x"));
  EXPECT_FALSE(desktop.StartProgram("", "x"));
}

}  // namespace
}  // namespace km36::ui

#include "qt_desktop_test.moc"
