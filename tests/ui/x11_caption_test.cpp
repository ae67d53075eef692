// The captions as the window system gets them: the console's windows on the
// X11 platform of a private Xvfb server, the application set up as the
// console sets it up, and each title read back from the server. The platform
// window may add to the title it is given (the application's display name,
// for one), so the window's own title is not enough.
//
// Skips when no Xvfb server can be started, except under CI, which installs
// one: there the test fails instead of passing unseen.
#include <QAbstractButton>
#include <QApplication>
#include <QByteArray>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console/window/frmMain.h"
#include "sim/memory_settings_store.h"
#include "sim/recording_message_boxes.h"
#include "sim/virtual_clock.h"
#include "tests/fakes/scripted_serial_library.h"
#include "ui/console_assembly.h"
#include "ui/main_window_view.h"
#include "ui/qt_message_boxes.h"

namespace km36::ui {
namespace {

constexpr int kPatienceMs = 5000;  // only stops a broken test from hanging

// An Xvfb server on a display number it picks itself, so that test
// processes running side by side never collide; stopped with the object.
class PrivateXServer {
public:
  PrivateXServer() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The server goes with the test, even when the test dies.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      ::dup2(ready[1], 3);  // dup2 clears close-on-exec on the copy
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    if (pid_ > 0) display_ = ReadDisplay(ready[0]);
    ::close(ready[0]);
    if (!display_) Stop();
  }
  ~PrivateXServer() { Stop(); }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  // ":N", or nothing when the server did not come up.
  const std::optional<std::string>& Display() const { return display_; }

private:
  // The server writes its display number and a line break once it accepts
  // connections; it closes the pipe without one when it fails.
  static std::optional<std::string> ReadDisplay(int fd) {
    std::string number;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) return std::nullopt;
      char c = 0;
      if (::read(fd, &c, 1) != 1) return std::nullopt;
      if (c == '\n') break;
      number.push_back(c);
    }
    if (number.empty()) return std::nullopt;
    return ":" + number;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::optional<std::string> display_;
};

std::string g_display;      // the private server's display; empty when there is none
std::string g_noServerWhy;  // why there is none

class XConnection {
public:
  XConnection() : c_(xcb_connect(g_display.c_str(), nullptr)) {}
  ~XConnection() { xcb_disconnect(c_); }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  bool Ok() const { return xcb_connection_has_error(c_) == 0; }

  // The window's _NET_WM_NAME, the UTF-8 title that desktops show; empty
  // while the window has none.
  std::string TitleOf(xcb_window_t window) {
    const auto cookie = xcb_get_property(c_, 0, window, Atom("_NET_WM_NAME"), Atom("UTF8_STRING"), 0, 4096);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(c_, cookie, nullptr), &std::free);
    if (!reply || reply->format != 8) return {};
    return {static_cast<const char*>(xcb_get_property_value(reply.get())),
            static_cast<std::size_t>(xcb_get_property_value_length(reply.get()))};
  }

private:
  xcb_atom_t Atom(const char* name) {
    const auto cookie = xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(c_, cookie, nullptr),
                                                                         &std::free);
    if (!reply) return XCB_ATOM_NONE;
    return reply->atom;
  }

  xcb_connection_t* c_;
};

// The title of a shown window as the server holds it, read over a
// connection of the test's own once the toolkit has handed it over.
std::string TitleOnTheServer(QWidget& window) {
  XConnection x;
  EXPECT_TRUE(x.Ok());
  if (!x.Ok()) return {};
  const auto id = static_cast<xcb_window_t>(window.winId());
  std::string title;
  EXPECT_TRUE(QTest::qWaitFor([&] { return !(title = x.TitleOf(id)).empty(); }, kPatienceMs));
  return title;
}

class CaptionOnX11 : public ::testing::Test {
protected:
  void SetUp() override {
    if (!g_display.empty()) return;
    const QString ci = qEnvironmentVariable("CI");
    if (!ci.isEmpty() && ci != "false" && ci != "0") FAIL() << "no Xvfb server, which CI installs: " << g_noServerWhy;
    GTEST_SKIP() << "no Xvfb server: " << g_noServerWhy;
  }
};

TEST_F(CaptionOnX11, MainWindowCarriesItsCaptionAndNothingMore) {
  sim::VirtualClock clock;
  test::ScriptedSerialLibrary serial;
  serial.existing = {1};
  sim::MemorySettingsStore settings;
  sim::RecordingMessageBoxes messages;
  frmMain window({serial, clock, clock, clock, settings, messages});
  MainWindowView view(window);
  window.Load();
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, kPatienceMs));

  EXPECT_EQ(TitleOnTheServer(view), "KM36 调试软件 www.example.com");
}

// Shows a box and, while it is open, reads its title from the server, then
// presses OK. Nothing when Show opened no box.
std::optional<std::string> BoxTitleOnTheServer(const std::string& title) {
  QtMessageBoxes boxes;
  std::optional<std::string> seen;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&seen] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || seen || !box->isVisible()) return;
    seen = TitleOnTheServer(*box);
    box->button(QMessageBox::Ok)->click();
  });
  answer.start(1);
  boxes.Show("未发现串口!", title, MessageBoxes::Icon::Information);
  return seen;
}

TEST_F(CaptionOnX11, MessageBoxesCarryTheirOwnTitleOrTheApplicationsName) {
  struct Case {
    const char* title;
    const char* onTheServer;
  };
  const Case cases[] = {
      {"警告", "警告"},
      {"", "KM36"},  // a box that passes no caption
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::optional<std::string> title = BoxTitleOnTheServer(c.title);
    ASSERT_TRUE(title.has_value());
    EXPECT_EQ(*title, c.onTheServer);
  }
}

}  // namespace
}  // namespace km36::ui

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (as the build does) needs no server.
  std::unique_ptr<km36::ui::PrivateXServer> server;
  if (!GTEST_FLAG_GET(list_tests)) {
    server = std::make_unique<km36::ui::PrivateXServer>();
    if (server->Display()) {
      km36::ui::g_display = *server->Display();
    } else {
      km36::ui::g_noServerWhy = "Xvfb did not start (is it installed?)";
    }
  }
  if (km36::ui::g_display.empty()) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  } else {
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("DISPLAY", QByteArray::fromStdString(km36::ui::g_display));
    // No desktop session either: the windows reach no session bus, neither
    // the developer's nor one started for the private display.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  }
  int rc = 0;
  {
    QApplication app(argc, argv);
    km36::ui::ConfigureConsoleApplication();  // as the console's own start does
    rc = RUN_ALL_TESTS();
  }
  server.reset();
  return rc;
}
