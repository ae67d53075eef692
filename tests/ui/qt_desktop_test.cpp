// The desktop adapter: addresses reach the desktop's URL handling as URLs.
#include <QDesktopServices>
#include <QObject>
#include <QUrl>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/qt_desktop.h"

// Stands in for the browser: the desktop hands it the URLs it would open.
class UrlRecorder : public QObject {
  Q_OBJECT
public:
  std::vector<QUrl> urls;
public Q_SLOTS:
  // Registered below by the name "Open", so it has to stay a slot that the meta-object code from
  // the moc include at the end of the file can find.
  void Open(const QUrl& url) { urls.push_back(url); }
};

namespace km36::ui {
namespace {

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
  // Sends http URLs to the recorder instead of a real browser; it is unset before the final check
  // so that later tests see the desktop's own handler.
  QDesktopServices::setUrlHandler("http", &browser, "Open");
  QtDesktop desktop;
  EXPECT_TRUE(desktop.OpenAddress("www.example.com"));
  // An empty address reports false and, as the final check shows, reaches no handler at all.
  EXPECT_FALSE(desktop.OpenAddress(""));
  QDesktopServices::unsetUrlHandler("http");
  EXPECT_EQ(browser.urls, (std::vector<QUrl>{QUrl("http://www.example.com")}));
}

}  // namespace
}  // namespace km36::ui

#include "qt_desktop_test.moc"
