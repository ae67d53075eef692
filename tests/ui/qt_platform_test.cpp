// The Qt adapters of the platform interfaces: lent timers, the event pump,
// the tick counter, the INI settings store with the `Ports` section, and the
// message boxes.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "console/window/frmMain.h"
#include "sim/recording_message_boxes.h"
#include "sim/virtual_clock.h"
#include "tests/fakes/scripted_serial_library.h"
#include "ui/qt_message_boxes.h"
#include "ui/qt_platform.h"
#include "ui/qt_settings.h"

namespace km36::ui {
namespace {

constexpr int kPatienceMs = 5000;  // only stops a broken test from hanging

TEST(QtTimerTest, TicksWhileOnAndNeverWithAnIntervalOfZero) {
  QtTimer timer;
  int ticks = 0;
  const Connection counting = timer.Tick.Connect([&] { ++ticks; });

  // Enabled alone does not start it: Running needs Enabled and a positive interval, so 0 and then
  // -5 both leave it stopped.
  timer.SetEnabled(true);  // interval still 0
  EXPECT_TRUE(timer.Enabled());
  EXPECT_FALSE(timer.Running());
  timer.SetInterval(-5);
  EXPECT_FALSE(timer.Running());

  timer.SetInterval(5);
  EXPECT_TRUE(timer.Running());
  // qWaitFor spins the Qt event loop, which is what delivers the ticks; three ticks at 5 ms show
  // that it repeats rather than firing once.
  EXPECT_TRUE(QTest::qWaitFor([&] { return ticks >= 3; }, kPatienceMs));

  timer.SetEnabled(false);
  EXPECT_FALSE(timer.Running());
  // Switching off leaves the interval as it was set.
  EXPECT_EQ(timer.Interval(), 5);
}

TEST(QtTimerTest, AListenerMaySwitchItsTimerOffInsideATick) {
  QtTimer timer;
  int ticks = 0;
  // The listener disables the very timer that is calling it; afterwards the timer must read as
  // neither enabled nor running.
  const Connection oneShot = timer.Tick.Connect([&] {
    ++ticks;
    timer.SetEnabled(false);
  });
  timer.SetInterval(1);
  timer.SetEnabled(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ticks == 1; }, kPatienceMs));
  EXPECT_FALSE(timer.Enabled());
  EXPECT_FALSE(timer.Running());
}

TEST(QtEventPumpTest, PostedTasksRunAfterTheCurrentHandlerInOrder) {
  QtEventPump pump;
  std::string order;
  // Post only queues: nothing runs until DoEvents, and then the tasks run in posting order, so the
  // string reads "now ab".
  pump.Post([&] { order += "a"; });
  pump.Post([&] { order += "b"; });
  order += "now ";
  pump.DoEvents();
  EXPECT_EQ(order, "now ab");
}

TEST(TickCounterTest, MovesForwardWithTheMonotonicClock) {
  MonotonicTickCounter counter;
  const uint32_t start = counter.GetTickCount();
  ASSERT_TRUE(QTest::qWaitFor([&] { return counter.GetTickCount() != start; }, kPatienceMs));
  // The elapsed count must stay under the wait limit plus one second (6000 ms), so a counter that
  // moved far more than real time fails.
  EXPECT_LT(TicksBetween(start, counter.GetTickCount()), uint32_t{kPatienceMs + 1000});
}

// ---- settings

class SettingsTest : public ::testing::Test {
protected:
  // Each test starts and ends without the settings folder; the test main points XDG_CONFIG_HOME at
  // a temporary folder, so the user's own settings are never touched.
  void SetUp() override { std::filesystem::remove_all(Folder()); }
  void TearDown() override { std::filesystem::remove_all(Folder()); }

  static std::filesystem::path File() { return SettingsFilePath(kAppName); }
  static std::filesystem::path Folder() { return File().parent_path(); }
  // Writes raw bytes so that tests can plant hand-edited or broken files exactly as given.
  static void WriteFile(const std::string& bytes) {
    std::filesystem::create_directories(Folder());
    std::ofstream(File(), std::ios::binary) << bytes;
  }
  static std::string ReadFile() {
    std::ifstream in(File(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  QtSettingsStore store;
};

TEST_F(SettingsTest, LivesInTheUsersConfigurationFolderUnderTheApplicationsName) {
  const std::string config = qEnvironmentVariable("XDG_CONFIG_HOME").toStdString();
  // The path is XDG_CONFIG_HOME, then a folder and a file named after the application:
  // KM36/KM36.ini.
  EXPECT_EQ(File(), std::filesystem::path(config) / "KM36" / "KM36.ini");
}

TEST_F(SettingsTest, WritesTheConfigSectionAsIniAndReadsItBack) {
  // A key that is absent from the file yields the default passed in.
  EXPECT_EQ(store.GetSetting(kAppName, kSettingsSection, "ComPort", "0"), "0");
  store.SaveSetting(kAppName, kSettingsSection, "ComPort", "2");
  store.SaveSetting(kAppName, kSettingsSection, "Baudrate", "11");

  EXPECT_EQ(store.GetSetting(kAppName, kSettingsSection, "ComPort", "0"), "2");
  EXPECT_EQ(store.GetSetting(kAppName, kSettingsSection, "Baudrate", "0"), "11");
  const std::string text = ReadFile();
  // The raw text is checked as well as the round trip: values must be stored as plain key=value
  // lines under [Config].
  EXPECT_NE(text.find("[Config]"), std::string::npos) << text;
  EXPECT_NE(text.find("ComPort=2"), std::string::npos) << text;
  EXPECT_NE(text.find("Baudrate=11"), std::string::npos) << text;
}

// Text with NUL bytes inside.
template <std::size_t N>
std::string Bytes(const char (&text)[N]) {
  // N counts the literal's closing NUL; building from the length keeps embedded NUL bytes, which a
  // const char* constructor would stop at.
  return std::string(text, N - 1);
}

// A settings file edited by hand, and the positions a window with three ports
// loads from it.
struct HandEdited {
  const char* name;
  std::string file;
  // The list positions the port and rate combo boxes must show after loading; every unusable value
  // in the cases below gives 0.
  int32_t portIndex;
  int32_t rateIndex;
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const HandEdited& c, std::ostream* out) { *out << c.name; }

class HandEditedSettings : public SettingsTest, public ::testing::WithParamInterface<HandEdited> {};

TEST_P(HandEditedSettings, NeverKeepTheWindowFromLoading) {
  WriteFile(GetParam().file);
  test::ScriptedSerialLibrary serial;
  // Three existing ports give the port list positions 0 to 2, so ComPort=2 is the last one in
  // range.
  serial.existing = {1, 2, 3};
  sim::VirtualClock clock;
  sim::RecordingMessageBoxes messages;
  frmMain window({serial, clock, clock, clock, store, messages});
  window.Load();
  EXPECT_EQ(window.ComboPort.ListIndex(), GetParam().portIndex);
  EXPECT_EQ(window.Combt.ListIndex(), GetParam().rateIndex);
  // Whatever the file holds, loading shows no message box.
  EXPECT_TRUE(messages.shown.empty());
}

// Worked cases: QuotedAndSpaced reads ComPort 1 but Baudrate " 3" gives 0, so quotes are stripped
// while a space inside them is not; WrongCase shows section and keys match case-sensitively; an
// unclosed header still opens [Config]; with a repeated key the last line wins.
INSTANTIATE_TEST_SUITE_P(
    Files, HandEditedSettings,
    ::testing::Values(
        HandEdited{"AsTheConsoleWritesIt", "[Config]\nComPort=2\nBaudrate=11\n", 2, 11},
        HandEdited{"QuotedAndSpaced", "[Config]\n  ComPort = \"1\"  \nBaudrate=\" 3\"\n", 1, 0},
        HandEdited{"Lists", "[Config]\nComPort=1, 2\nBaudrate=3,\n", 0, 0},
        HandEdited{"TypedValues", "[Config]\nComPort=@Rect(1 2 3 4)\nBaudrate=@Variant(\\0\\0\\0\\x7f)\n", 0, 0},
        HandEdited{"ByteArray", "[Config]\nComPort=@ByteArray(2)\nBaudrate=@Invalid()\n", 0, 0},
        HandEdited{"Binary", Bytes("\0\xff\xfe[Config]\nComPort=\xff\x01\nBaudrate=\x80\n"), 0, 0},
        HandEdited{"OutOfRange", "[Config]\nComPort=-1\nBaudrate=12\n", 0, 0},
        HandEdited{"WrongCase", "[config]\ncomport=2\nbaudrate=4\n", 0, 0},
        HandEdited{"NoSection", "ComPort=2\nBaudrate=4\n", 0, 0},
        HandEdited{"UnclosedSectionHeaderStillCounts", "[Config\nComPort=2\n", 2, 0},
        HandEdited{"DuplicateKeysLastCounts", "[Config]\nComPort=1\nComPort=2\nBaudrate=4\n", 2, 4},
        HandEdited{"Empty", "", 0, 0}),
    [](const ::testing::TestParamInfo<HandEdited>& c) { return std::string(c.param.name); });

TEST_F(SettingsTest, AFolderInPlaceOfTheFileReadsAsEmptyAndWritesAreDropped) {
  // A directory at the file's path makes the file unreadable: reads give the default, and the save
  // leaves no value behind and does not throw.
  std::filesystem::create_directories(File());
  EXPECT_EQ(store.GetSetting(kAppName, kSettingsSection, "ComPort", "0"), "0");
  store.SaveSetting(kAppName, kSettingsSection, "ComPort", "2");
  EXPECT_EQ(store.GetSetting(kAppName, kSettingsSection, "ComPort", "0"), "0");
}

TEST_F(SettingsTest, PortsSectionNamesTheDevicesOfComKeysOnly) {
  // Only COM followed by digits counts, so COM, COMx, com3, COM-2 and Other are skipped; COM101 is
  // left out too, while a comma inside a value is kept.
  WriteFile(
      "[Ports]\nCOM1=/dev/pts/7\nCOM12=/dev/serial/by-id/usb-Adapter_A,B-if00\nCOM101=/dev/ttyUSB9\n"
      "COM=/dev/a\nCOMx=/dev/b\ncom3=/dev/c\nCOM-2=/dev/d\nOther=/dev/e\n");
  const PortMap map = BuildPortSource(kAppName).Last();
  ASSERT_EQ(map.Entries().size(), 2u);
  EXPECT_EQ(*map.PathOf(1), "/dev/pts/7");
  EXPECT_EQ(*map.PathOf(12), "/dev/serial/by-id/usb-Adapter_A,B-if00");
}

TEST_F(SettingsTest, PortEntriesComeAndGoWithTheirOwner) {
  AddPortEntry(kAppName, 1, "/dev/pts/3");
  AddPortEntry(kAppName, 2, "/dev/pts/4");
  EXPECT_EQ(ReadPortsSection(kAppName).size(), 2u);

  // Removal needs the path to match as well, so an entry repointed by a later owner survives the
  // earlier owner's removal.
  RemovePortEntry(kAppName, 1, "/dev/pts/9");  // someone else's by now: stays
  EXPECT_EQ(ReadPortsSection(kAppName).size(), 2u);
  RemovePortEntry(kAppName, 1, "/dev/pts/3");
  RemovePortEntry(kAppName, 2, "/dev/pts/4");
  EXPECT_TRUE(ReadPortsSection(kAppName).empty());
  // Removing the last entry drops the [Ports] header too.
  EXPECT_EQ(ReadFile().find("[Ports]"), std::string::npos);
}

// ---- message boxes

struct SeenBox {
  bool found = false;
  QString text;
  // Read from the box's label, so the test sees how the text is rendered and not only its
  // characters.
  Qt::TextFormat format = Qt::AutoText;  // as the box's label shows the text
  QString title;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  int buttons = 0;
};

// Shows a box and presses its OK button: what the box showed, and found
// false when Show opened no box.
SeenBox ShowAndAnswer(QtMessageBoxes& boxes, const std::string& text, const std::string& title,
                      MessageBoxes::Icon icon) {
  SeenBox seen;
  QTimer answer;
  // Show blocks in the box's own event loop, so the answer has to come from this timer, firing
  // inside that loop every millisecond.
  QObject::connect(&answer, &QTimer::timeout, [&seen] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // Only the first box is recorded; with no box open yet, the next timeout tries again.
    if (box == nullptr || seen.found) return;
    // Looks up the text label by its object name; without it the text reads as empty and the
    // format as AutoText.
    const auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    seen = {true, label ? label->text() : QString(), label ? label->textFormat() : Qt::AutoText, box->windowTitle(),
            box->icon(), static_cast<int>(box->buttons().size())};
    box->button(QMessageBox::Ok)->click();
  });
  answer.start(1);
  boxes.Show(text, title, icon);
  return seen;
}

TEST(QtMessageBoxesTest, ShowsTextTitleAndIconWithOneOkButton) {
  QtMessageBoxes boxes;
  SeenBox seen = ShowAndAnswer(boxes, "未发现串口!", "警告", MessageBoxes::Icon::Information);
  ASSERT_TRUE(seen.found);
  EXPECT_EQ(seen.text, QString("未发现串口!"));
  EXPECT_EQ(seen.title, QString("警告"));
  EXPECT_EQ(seen.icon, QMessageBox::Information);
  EXPECT_EQ(seen.buttons, 1);

  seen = ShowAndAnswer(boxes, "请先选择\r\n", "", MessageBoxes::Icon::None);
  ASSERT_TRUE(seen.found);
  EXPECT_EQ(seen.text, QString("请先选择\r\n"));
  // An empty title is replaced by the application name that the test main sets on QApplication.
  EXPECT_EQ(seen.title, QString("KM36"));  // no caption of its own: the application's name
  EXPECT_EQ(seen.icon, QMessageBox::NoIcon);
  EXPECT_EQ(seen.buttons, 1);
}

TEST(QtMessageBoxesTest, ShowsTextsAsTyped) {
  QtMessageBoxes boxes;
  for (const char* text : {"<b>12</b>", "a&b", "输入值无效: “<i>1</i> &amp; 2”"}) {
    SCOPED_TRACE(text);
    const SeenBox seen = ShowAndAnswer(boxes, text, "", MessageBoxes::Icon::Information);
    ASSERT_TRUE(seen.found);
    EXPECT_EQ(seen.text, QString::fromUtf8(text));
    // Markup, entities and ampersands reach the label unchanged and in plain-text format, so the
    // box never renders them as rich text.
    EXPECT_EQ(seen.format, Qt::PlainText);
  }
}

}  // namespace
}  // namespace km36::ui
