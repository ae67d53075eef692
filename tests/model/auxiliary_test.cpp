// The stepped-rate search and the routines the console carries but never calls.
#include <cstdlib>
#include <langinfo.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

#include "console/module1.h"
#include "platform/posix/system_password_database.h"
#include "tests/model/window_fixture.h"

namespace km36::test {
namespace {

class SteppedRateSearch : public WindowFixture {
protected:
  void SetUp() override {
    serial.existing = {4};
    CreateAndLoad();
  }
  std::string MonitorAfterGreeting() const {
    return window->txtMonitor.Text().substr(greeting.size());
  }
  const std::string greeting = "本软件不支持43000波特率\r\n自动查找功能只能接一个设备\r\n";
};

TEST_F(SteppedRateSearch, NeverTicksAsBuilt) {
  window->cmdOpenPort.Press();
  EXPECT_EQ(window->RateStep, 5);
  clock.RunForMs(60'000);
  EXPECT_EQ(window->RateStep, 5);
  EXPECT_EQ(window->txtMonitor.Text(), greeting);
  EXPECT_FALSE(window->Timer2->Enabled());
  EXPECT_EQ(window->Timer2->Interval(), 300);
  EXPECT_FALSE(window->Command4.Visible());
  EXPECT_FALSE(window->Command5.Visible());
}

TEST_F(SteppedRateSearch, StepsFromEachStartingPointThenGivesUp) {
  struct Case {
    uint8_t start;
    std::vector<int> rates;
  };
  const Case cases[] = {
      {5, {19200, 38400, 56000, 57600, 115200}},
      {0, {600, 1200, 2400, 4800, 9600, 19200, 38400, 56000, 57600, 115200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.start));
    window->txtMonitor.SetText(greeting);
    messages.shown.clear();
    window->RateStep = c.start;
    window->Timer2->SetEnabled(true);  // nothing in the console does this
    clock.RunForMs(300 * (c.rates.size() + 3));
    std::string expected;
    for (int rate : c.rates) expected += "使用" + std::to_string(rate) + "波特率连接\t\r\n";
    EXPECT_EQ(MonitorAfterGreeting(), expected);
    EXPECT_EQ(window->RateStep, 10);
    EXPECT_FALSE(window->Timer2->Enabled());
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text, "未找到\r\n请确定硬件连接是否正常\r\n");
    EXPECT_EQ(messages.shown[0].title, "");
    EXPECT_EQ(messages.shown[0].icon, MessageBoxes::Icon::None);
  }
}

TEST_F(SteppedRateSearch, AStepDoesNotMoveTheCaretAndTheStopButtonStopsIt) {
  int caretMoves = 0;
  auto c = window->txtMonitor.Appended.Connect([&](std::string_view, bool toEnd) { caretMoves += toEnd; });
  window->ComboPort.Clear();  // no port selected: the step still writes its line
  window->Timer2->SetEnabled(true);
  clock.RunForMs(300);
  EXPECT_EQ(MonitorAfterGreeting(), "使用600波特率连接\t\r\n");
  EXPECT_EQ(caretMoves, 0);
  window->Command4.Click.Emit();
  clock.RunForMs(3000);
  EXPECT_EQ(window->RateStep, 1);
}

class DelayTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(DelayTest, WaitsOutItsDelayAcrossTheWraps) {
  sim::VirtualClock clock(GetParam());
  clock.SetPumpCostMicros(1000);
  int pumps = 0;
  int16_t stop = -1;
  for (int32_t delay : {0, -5, INT32_MIN}) {
    clock.Post([&] { ++pumps; });
    DelayMs(clock, clock, delay, stop);
    EXPECT_EQ(pumps, 0) << delay;  // returns without letting events run
    clock.DoEvents();
    pumps = 0;
  }
  const uint64_t before = clock.NowMs();
  clock.Post([&] { ++pumps; });
  DelayMs(clock, clock, 1, stop);
  EXPECT_EQ(pumps, 1);
  DelayMs(clock, clock, 250, stop);
  EXPECT_EQ(clock.NowMs() - before, 251u);
}

// Starts just below the signed and the unsigned wrap of the tick counter.
INSTANTIATE_TEST_SUITE_P(Wraps, DelayTest, ::testing::Values(0u, 0x7FFFFFFFu - 100, 0xFFFFFFFFu - 100));

class AuxiliaryRoutines : public WindowFixture {
protected:
  void SetUp() override {
    home = std::filesystem::temp_directory_path() / ("km36-home-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    CreateAndLoad();
  }
  void TearDown() override {
    setenv("HOME", oldHome.c_str(), 1);
    std::filesystem::remove_all(home);
  }
  static std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path home;
  std::string oldHome;
};

TEST_F(AuxiliaryRoutines, SaveMonitorToFileNeedsItsFolderAndReplacesTheFile) {
  EXPECT_THROW(window->SaveMonitorToFile(), std::system_error);  // the folder is not created
  EXPECT_FALSE(std::filesystem::exists(home / "dtat"));
  std::filesystem::create_directories(home / "dtat");
  window->txtMonitor.SetText("first, rather long text\r\n");
  window->SaveMonitorToFile();
  window->txtMonitor.SetText("AB\r\n");
  window->SaveMonitorToFile();
  EXPECT_EQ(Read(home / "dtat" / "ccc.txt"), "AB\r\n");
}

TEST_F(AuxiliaryRoutines, SaveMonitorToFileWritesTheSystemsCharacterSet) {
  std::filesystem::create_directories(home / "dtat");
  window->txtMonitor.SetText("接收: \r\n00 03\r\n");
  // The test runs in the "C" locale: plain ASCII, so the Chinese characters
  // cannot be written as they are.
  ASSERT_EQ(std::string(nl_langinfo(CODESET)), "ANSI_X3.4-1968");
  window->SaveMonitorToFile();
  EXPECT_EQ(Read(home / "dtat" / "ccc.txt"), "??: \r\n00 03\r\n");
}

TEST_F(AuxiliaryRoutines, WaitReplyMsReturnsAfterAGoodReplyWhenAskedTo) {
  clock.SetPumpCostMicros(1000);
  int16_t stop = -1;
  clock.ScheduleAt(clock.NowMicros() + 20'000, [&] { window->ReplyCrcOk = true; });
  const uint64_t before = clock.NowMs();
  window->WaitReplyMs(1000, stop);
  EXPECT_EQ(clock.NowMs() - before, 20u);
  // The flag stays set: the next wait ends after one pass, which still lets
  // pending events run first.
  int pumped = 0;
  clock.Post([&] { ++pumped; });
  window->WaitReplyMs(1000, stop);
  EXPECT_EQ(pumped, 1);
  EXPECT_EQ(clock.NowMs() - before, 21u);
  int16_t dontStop = 0;
  window->WaitReplyMs(100, dontStop);
  EXPECT_EQ(clock.NowMs() - before, 121u);
}

// Runs the test from a folder of its own, with a dtat folder in it, and
// returns to the old one at the end: a file put under the current folder
// would show there.
class InScratchFolder {
public:
  explicit InScratchFolder(const std::filesystem::path& folder) : old_(std::filesystem::current_path()) {
    std::filesystem::create_directories(folder / "dtat");
    std::filesystem::current_path(folder);
  }
  ~InScratchFolder() { std::filesystem::current_path(old_); }

private:
  std::filesystem::path old_;
};

TEST_F(AuxiliaryRoutines, OpenHomePageGoesStraightToTheDesktopsDefaultHandler) {
  // A file named like a browser of another system, where a relative name
  // would find it: the address still goes to the desktop.
  const InScratchFolder here(home / "cwd");
  std::ofstream(R"(C:\Program Files\Internet Explorer\iexplore.exe)") << "#!/bin/sh\n";
  EXPECT_TRUE(window->OpenHomePage());
  ASSERT_EQ(desktop.opened.size(), 1u);
  EXPECT_EQ(desktop.opened[0].rfind("http", 0), 0u);
  desktop.works = false;
  EXPECT_FALSE(window->OpenHomePage());
  EXPECT_EQ(desktop.opened.size(), 2u);
}

// The password database's entry for the user, as a test sets it.
class FakePasswordDatabase final : public PasswordDatabase {
public:
  std::string home;
  std::string UserHome() const override { return home; }
};

class MonitorFileHome : public AuxiliaryRoutines {
protected:
  void SetUp() override {
    AuxiliaryRoutines::SetUp();
    WindowPlatform platform = Platform();
    platform.passwords = &passwords;
    window = std::make_unique<frmMain>(platform);
    window->Load();
    window->txtMonitor.SetText("AB\r\n");
  }
  // HOME unset (null) or set to the text.
  static void SetHome(const char* value) {
    if (value == nullptr) {
      unsetenv("HOME");
    } else {
      setenv("HOME", value, 1);
    }
  }
  FakePasswordDatabase passwords;
};

TEST_F(MonitorFileHome, HomeUnsetEmptyOrRelativeTakesTheFolderOfThePasswordDatabase) {
  const InScratchFolder here(home / "cwd");
  std::filesystem::create_directories("relative/dtat");
  const std::filesystem::path user = home / "user";
  std::filesystem::create_directories(user / "dtat");
  passwords.home = user.string();
  struct Case {
    const char* what;
    const char* homeVariable;
    std::filesystem::path folder;
  };
  const Case cases[] = {
      {"unset", nullptr, user},
      {"empty", "", user},
      {"relative", "relative", user},  // names no folder: it would be wherever the console runs
      {"set", home.c_str(), home},     // HOME, when it names a folder, comes first
  };
  std::filesystem::create_directories(home / "dtat");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetHome(c.homeVariable);
    window->SaveMonitorToFile();
    EXPECT_EQ(Read(c.folder / "dtat" / "ccc.txt"), "AB\r\n");
    EXPECT_FALSE(std::filesystem::exists("dtat/ccc.txt"));
    EXPECT_FALSE(std::filesystem::exists("relative/dtat/ccc.txt"));
    std::filesystem::remove(c.folder / "dtat" / "ccc.txt");
  }
}

TEST_F(MonitorFileHome, NoHomeFolderAnywhereFailsAndWritesNothing) {
  const InScratchFolder here(home / "cwd");
  std::filesystem::create_directories("relative/dtat");
  for (const char* entry : {"", "relative"}) {  // no entry or none that names a folder; a relative one
    for (const char* homeVariable : {static_cast<const char*>(nullptr), "", "relative"}) {
      const std::string homeText = homeVariable ? "\"" + std::string(homeVariable) + "\"" : "unset";
      SCOPED_TRACE(std::string("entry \"") + entry + "\", HOME " + homeText);
      passwords.home = entry;
      SetHome(homeVariable);
      EXPECT_THROW(window->SaveMonitorToFile(), std::system_error);
      EXPECT_FALSE(std::filesystem::exists("dtat/ccc.txt"));
      EXPECT_FALSE(std::filesystem::exists("relative/dtat/ccc.txt"));
    }
  }
}

TEST(SystemPasswordDatabaseTest, NamesTheHomeFolderOfTheUsersEntry) {
  const passwd* entry = getpwuid(getuid());
  if (entry == nullptr) GTEST_SKIP() << "the user running the test has no entry";
  EXPECT_EQ(SystemPasswordDatabase().UserHome(), entry->pw_dir);
}

}  // namespace
}  // namespace km36::test
