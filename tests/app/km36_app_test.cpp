// The km36 program itself, started as a technician starts it, on the
// offscreen platform with a settings folder of its own whose `Ports` section
// names a module served on a pseudo-terminal.
//
// What the test sees from outside:
// - the main window's load, which the splash brings about at its fifteenth
//   tick, lists the ports by opening each one: the module's pseudo-terminal
//   is opened and closed again (inotify on its device);
// - a stop request (SIGTERM) closes the open windows as their close boxes
//   do; the program then ends by itself, with status 0, only if the console's
//   end follows its last window: the main window must have been shown to be
//   closed, since a loaded main window that is not closed keeps it running;
// - the settings file still holds the saved positions and the port entry;
// - the lock file of the port's open came and went in the lock folder the
//   test gave it (KM36_LOCK_DIR), never in the system's.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/km36_module.h"
#include "tests/ui/served_module.h"

extern char** environ;

namespace km36::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Generous: bounds for a stalled program (a sanitizer build starts slowly),
// not timing assertions.
constexpr auto kPatience = std::chrono::seconds(60);

using Ini = std::map<std::string, std::map<std::string, std::string>>;

// Sections and keys as a person reads the file; enough for what the console
// writes.
Ini ReadIni(const fs::path& file) {
  Ini ini;
  std::ifstream in(file);
  std::string line;
  std::string section;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
    } else if (const auto eq = line.find('='); eq != std::string::npos) {
      ini[section][line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return ini;
}

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Km36App : public ::testing::Test {
protected:
  void SetUp() override {
    std::string folder = (fs::temp_directory_path() / "km36-app-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    root = folder;
    fs::create_directories(root / "config" / "KM36");
    fs::create_directories(root / "runtime");
    fs::create_directories(LockFolder());
    fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    std::string error;
    ASSERT_TRUE(served.Start(error)) << error;
  }

  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    served.Stop();
    if (watch >= 0) ::close(watch);
    if (lockWatch >= 0) ::close(lockWatch);
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  fs::path SettingsFile() const { return root / "config" / "KM36" / "KM36.ini"; }
  fs::path LockFolder() const { return root / "lock"; }

  // The names made in the lock folder since the watch began.
  std::vector<std::string> MadeInLockFolder() const {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + 256)];
    for (ssize_t n; (n = ::read(lockWatch, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        if (event.len > 0) names.emplace_back(buffer + at + sizeof event);
        at += static_cast<ssize_t>(sizeof event + event.len);
      }
    }
    return names;
  }

  // The program with the environment it inherits, on the offscreen platform,
  // with its settings under the test's folder; its output goes to a file.
  void Start() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("QT_QPA_PLATFORM=", 0) == 0 || entry.rfind("XDG_CONFIG_HOME=", 0) == 0 ||
          entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 || entry.rfind("KM36_LOCK_DIR=", 0) == 0) {
        continue;
      }
      env.push_back(entry);
    }
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
    env.push_back("XDG_RUNTIME_DIR=" + (root / "runtime").string());
    env.push_back("KM36_LOCK_DIR=" + LockFolder().string());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string output = (root / "km36.out").string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::string program = KM36_APP;
    char* argv[] = {program.data(), nullptr};
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << program;
  }

  std::string Output() const { return ReadAll(root / "km36.out"); }

  // Waits for the next open or close of the watched device; false when the
  // program ended or nothing came in time.
  bool NextDeviceEvent(uint32_t& mask) {
    const auto deadline = Clock::now() + kPatience;
    while (events.empty() && Clock::now() < deadline) {
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      pollfd fd{watch, POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + 256)];
      const ssize_t n = ::read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        events.push_back(event.mask);
        at += static_cast<ssize_t>(sizeof event + event.len);
      }
    }
    if (events.empty()) return false;
    mask = events.front();
    events.pop_front();
    return true;
  }

  // Waits for the program to end; false when it is still running.
  bool Ended() {
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polls the exit, asserts nothing
    }
    return false;
  }

  fs::path root;
  sim::Km36Module module;
  ServedModule served{module};
  int watch = -1;
  int lockWatch = -1;
  std::deque<uint32_t> events;  // inotify masks not yet looked at
  pid_t pid = -1;
  int status = 0;
};

TEST_F(Km36App, ListsTheSettingsPortShowsTheMainWindowAndEndsWithItKeepingTheSettings) {
  // As a technician's earlier run left it: COM1 at 9600 bit/s.
  {
    std::ofstream ini(SettingsFile());
    ini << "[Config]\nComPort=0\nBaudrate=5\n\n[Ports]\nCOM1=" << served.Path() << "\n";
  }
  watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, served.Path().c_str(), IN_OPEN | IN_CLOSE), 0);
  lockWatch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(lockWatch, 0);
  ASSERT_GE(::inotify_add_watch(lockWatch, LockFolder().c_str(), IN_CREATE), 0);

  ASSERT_NO_FATAL_FAILURE(Start());
  uint32_t mask = 0;
  ASSERT_TRUE(NextDeviceEvent(mask)) << "the port was never tried\n" << Output();
  EXPECT_TRUE(mask & IN_OPEN) << mask;
  ASSERT_TRUE(NextDeviceEvent(mask)) << "the port was left open\n" << Output();
  EXPECT_TRUE(mask & IN_CLOSE) << mask;

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(Ended()) << "still running after its windows were asked to close\n" << Output();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
                                 << Output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << Output();

  const std::vector<std::string> made = MadeInLockFolder();
  const std::string lockName = "LCK..pts_" + fs::path(served.Path()).filename().string();
  EXPECT_NE(std::find(made.begin(), made.end(), lockName), made.end()) << testing::PrintToString(made);
  EXPECT_TRUE(fs::is_empty(LockFolder())) << "a lock file left behind";

  const Ini ini = ReadIni(SettingsFile());
  EXPECT_EQ(ini, (Ini{{"Config", {{"ComPort", "0"}, {"Baudrate", "5"}}}, {"Ports", {{"COM1", served.Path()}}}}));
}

}  // namespace
}  // namespace km36::test
