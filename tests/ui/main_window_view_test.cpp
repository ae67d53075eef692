// The main window's widgets: look and places, and the binding of every
// control to its model both ways, on the offscreen platform. The logic runs
// in virtual time over a scripted serial library.
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "console/window/frmMain.h"
#include "sim/memory_settings_store.h"
#include "sim/recording_message_boxes.h"
#include "sim/virtual_clock.h"
#include "tests/fakes/scripted_serial_library.h"
#include "ui/main_window_view.h"

namespace km36::ui {
namespace {

// Bounds each wait for the window to be exposed or activated, so a platform that never shows it
// fails the assertion instead of hanging.
constexpr int kPatienceMs = 5000;

// Each test gets a fresh window over a scripted serial library with no real port or timer behind
// it.
class MainWindowViewTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The scripted library reports ports 1 and 2, so Load fills the port list with two entries and
    // the tests find COM1 selected.
    serial.existing = {1, 2};
    // One virtual clock serves as tick counter, event pump and timer factory, so clock.RunForMs
    // drives every timer of the window and nothing runs in real time.
    window = std::make_unique<frmMain>(WindowPlatform{serial, clock, clock, clock, settings, messages});
    view = std::make_unique<MainWindowView>(*window);
    // The view is built before Load, so what Load puts into the models has to reach the widgets
    // through the bindings.
    window->Load();
  }

  // Focus, Tab order and screen placement only behave once the window is both exposed and active,
  // so the helper waits for each in turn.
  void ShowAndActivate() {
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get(), kPatienceMs));
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get(), kPatienceMs));
  }

  // qobject_cast yields null when no control has that name or it is of another widget type; the
  // EXPECT records the name and leaves the caller to decide whether to stop.
  template <typename W = QWidget>
  W* Widget(const char* name) const {
    auto* w = qobject_cast<W*>(view->ControlWidget(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  // The model keeps CRLF line ends while QPlainTextEdit reports plain LF, so each "\r" of a "\r\n"
  // is erased: "a\r\nb\r\n" becomes "a\nb\n". The search restarts from the front and stops when no
  // CRLF is left.
  static std::string Lf(std::string text) {
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
    return text;
  }

  // Declared first, so it is destroyed last and still exists while the window and view that hold
  // its timers are torn down.
  sim::VirtualClock clock;
  test::ScriptedSerialLibrary serial;
  sim::MemorySettingsStore settings;
  sim::RecordingMessageBoxes messages;
  std::unique_ptr<frmMain> window;
  std::unique_ptr<MainWindowView> view;  // goes before the window
};

TEST_F(MainWindowViewTest, FixedWindowWithCaptionIconAndCloseBoxOnly) {
  EXPECT_EQ(view->windowTitle(), QString("KM36 调试软件 www.example.com"));
  EXPECT_EQ(view->size(), QSize(477, 499));  // 7155 x 7485 twips
  // Equal minimum and maximum sizes are what keep the window from being resized.
  EXPECT_EQ(view->minimumSize(), view->maximumSize());
  const Qt::WindowFlags flags = view->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_FALSE(view->windowIcon().isNull());
  EXPECT_EQ(view->font().family(), WindowFontFamily());
  EXPECT_DOUBLE_EQ(view->font().pointSizeF(), 14.25);
}

TEST_F(MainWindowViewTest, CentredOnTheScreenWhenFirstShown) {
  ShowAndActivate();
  const QRect area = view->screen()->availableGeometry();
  // Offset between the frame's centre and the available area's centre; a Manhattan length of at
  // most 1 allows for integer rounding when halving an odd difference.
  const QPoint offset = view->frameGeometry().center() - area.center();
  EXPECT_LE(offset.manhattanLength(), 1);
}

// The family found depends on the fonts installed, so any of the listed names or any family
// containing "CJK" passes.
TEST_F(MainWindowViewTest, CjkFontWhereSongTiIsMissing) {
  const QString family = WindowFontFamily();
  EXPECT_TRUE(family == "宋体" || family == "SimSun" || family == "NSimSun" || family == "WenQuanYi Zen Hei" ||
              family.contains("CJK"))
      << family.toStdString();
}

// Places in pixels (twips / 15), relative to the holder.
struct Place {
  const char* name;
  // Null means the control sits directly on the window itself.
  const char* holder;
  QRect rect;
};

TEST_F(MainWindowViewTest, ControlsSitAtTheirPlacesInTheirHolders) {
  const std::vector<Place> places = {
      {"Label5", nullptr, {8, 8, 465, 41}},         {"Frame1", nullptr, {16, 56, 262, 73}},
      {"ComboPort", "Frame1", {8, 16, 65, 20}},     {"Combt", "Frame1", {80, 16, 81, 22}},
      {"cmdClosePort", "Frame1", {32, 40, 37, 23}}, {"cmdOpenPort", "Frame1", {96, 39, 39, 23}},
      {"Command1", "Frame1", {165, 15, 89, 49}},    {"Frame3", nullptr, {18, 144, 209, 174}},
      {"CH1", "Frame3", {7, 21, 113, 25}},          {"Command12", "Frame3", {51, 144, 111, 25}},
      {"Frame2", nullptr, {240, 144, 209, 174}},    {"Command24", "Frame2", {156, 0, 52, 22}},
      {"just4", "Frame2", {73, 114, 57, 25}},       {"Command22", "Frame2", {108, 144, 93, 25}},
      {"Frame5", nullptr, {18, 321, 209, 57}},      {"fhGPRSaddr", "Frame5", {72, 24, 57, 25}},
      {"Frame7", nullptr, {240, 321, 209, 57}},     {"bt", "Frame7", {64, 24, 81, 22}},
      {"Command7", "Frame7", {152, 24, 49, 25}},    {"txtMonitor", nullptr, {12, 381, 445, 107}},
      {"Command23", nullptr, {378, 411, 55, 22}},   {"Command4", nullptr, {312, 96, 57, 33}},
      {"Command5", nullptr, {400, 80, 41, 25}},
  };
  // Each listed control must have the exact geometry, which Qt gives relative to the parent, and
  // that parent must be the named holder; a missing widget stops the test.
  for (const Place& p : places) {
    QWidget* w = Widget(p.name);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->geometry(), p.rect) << p.name;
    QWidget* holder = p.holder == nullptr ? view.get() : Widget(p.holder);
    EXPECT_EQ(w->parentWidget(), holder) << p.name;
  }
  // Every control of the layout, within its holder.
  for (const ControlLayout& c : MainWindowLayout()) {
    QWidget* w = Widget(c.name);
    ASSERT_NE(w, nullptr);
    // Geometry is in parent coordinates and rect() starts at the origin, so this fails for any
    // control that spills past the edge of its holder.
    EXPECT_TRUE(w->parentWidget()->rect().contains(w->geometry())) << c.name;
  }
}

TEST_F(MainWindowViewTest, CLRLiesOverTheMonitorPane) {
  QWidget* clr = Widget("Command23");
  EXPECT_TRUE(Widget("txtMonitor")->geometry().contains(clr->geometry()));
  // childAt returns the topmost visible child at a point, so getting the CLR button back at its
  // centre shows it is stacked above the pane and takes clicks there.
  EXPECT_EQ(view->childAt(clr->geometry().center()), clr);
}

struct FontCase {
  const char* name;
  double points;
  bool bold;
};

// Sizes without their own setting follow the holder: ComboPort and Command1 match Frame1's 9
// points, CH1 and Command8 match Frame3's 10.5. The family is the window's for every control.
TEST_F(MainWindowViewTest, FontsAsSetOrTakenFromTheHolder) {
  const std::vector<FontCase> fonts = {
      {"Label5", 27.75, true},     {"Frame1", 9, false},       {"ComboPort", 9, false},   {"Combt", 10.5, false},
      {"Command1", 9, false},      {"Frame3", 10.5, false},    {"CH1", 10.5, false},      {"Command8", 10.5, false},
      {"Command24", 9, false},     {"just1", 10.5, false},     {"fhGPRSaddr", 10.5, false}, {"bt", 10.5, false},
      {"txtMonitor", 9, false},    {"Command23", 14.25, false}, {"Command4", 14.25, false},
  };
  for (const FontCase& f : fonts) {
    const QFont font = Widget(f.name)->font();
    EXPECT_DOUBLE_EQ(font.pointSizeF(), f.points) << f.name;
    EXPECT_EQ(font.bold(), f.bold) << f.name;
    EXPECT_EQ(font.family(), WindowFontFamily()) << f.name;
  }
}

struct CaptionCase {
  const char* name;
  const char* caption;
};

TEST_F(MainWindowViewTest, EveryFrameAndButtonCarriesItsCaption) {
  const std::vector<CaptionCase> frames = {
      {"Frame1", "通迅口"},     {"Frame3", "实时温度(℃)"}, {"Frame2", "偏移值设置"},
      {"Frame5", "站地址设置"}, {"Frame7", "波特率"},
  };
  const std::vector<CaptionCase> buttons = {
      {"cmdClosePort", "关闭"},  {"cmdOpenPort", "打开"},   {"Command1", "自动查找"}, {"Command8", "读取"},
      {"Command9", "读取"},      {"Command10", "读取"},     {"Command11", "读取"},     {"Command12", "读取所有"},
      {"Command24", "Reset"},    {"Command3", "设置"},      {"Command2", "读取"},      {"Command13", "设置"},
      {"Command14", "读取"},     {"Command15", "设置"},     {"Command16", "读取"},     {"Command17", "设置"},
      {"Command18", "读取"},     {"Command19", "设置所有"}, {"Command22", "读取所有"}, {"Command21", "设置"},
      {"Command20", "读取"},     {"Command6", "设置"},      {"Command7", "读取"},      {"Command23", "CLR"},
      {"Command4", "停止"},      {"Command5", "Command5"},
  };
  // Collects every name whose caption was checked, for the completeness check against the layout
  // below.
  std::set<std::string> checked;
  for (const CaptionCase& f : frames) {
    auto* frame = Widget<QGroupBox>(f.name);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->title().toStdString(), f.caption) << f.name;
    checked.insert(f.name);
  }
  for (const CaptionCase& b : buttons) {
    auto* button = Widget<QPushButton>(b.name);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text().toStdString(), b.caption) << b.name;
    checked.insert(b.name);
  }
  // No frame or button of the window goes unchecked.
  for (const ControlLayout& c : MainWindowLayout()) {
    // Only frames and buttons carry captions; controls of other kinds are not required in the
    // lists above.
    if (c.kind == ControlKind::Frame || c.kind == ControlKind::Button) {
      EXPECT_TRUE(checked.count(c.name)) << c.name;
    }
  }
}

TEST_F(MainWindowViewTest, CaptionsToolTipsAndLooks) {
  EXPECT_EQ(Widget<QLabel>("Label5")->text(), QString("KM36调试软件"));
  EXPECT_EQ(Widget<QLabel>("Label5")->alignment(), Qt::AlignCenter);
  const QPalette banner = Widget("Label5")->palette();
  EXPECT_EQ(banner.color(QPalette::WindowText), QColor(0, 0, 255));
  // Without autoFillBackground the label would not paint its palette's background.
  EXPECT_TRUE(Widget("Label5")->autoFillBackground());

  EXPECT_EQ(Widget("Combt")->toolTip(), QString("不支持43000"));
  EXPECT_EQ(Widget("bt")->toolTip(), QString("不支持43000"));
  EXPECT_EQ(Widget("Command1")->toolTip(), QString("请先关闭串口"));
  EXPECT_EQ(Widget("Frame2")->toolTip(), QString("(-12.8-12.7)"));
  for (const char* box : {"just1", "just2", "just3", "just4"}) {
    EXPECT_EQ(Widget(box)->toolTip(), QString("设置范围为(-12.8~12.7)"));
  }
  for (const char* box : {"CH1", "CH4", "just2", "fhGPRSaddr"}) {
    EXPECT_EQ(Widget<QLineEdit>(box)->alignment(), Qt::AlignCenter) << box;
  }
  EXPECT_FALSE(Widget<QComboBox>("bt")->isEditable());
  EXPECT_TRUE(Widget("Command4")->isHidden());
  EXPECT_TRUE(Widget("Command5")->isHidden());

  auto* pane = Widget<QPlainTextEdit>("txtMonitor");
  EXPECT_EQ(pane->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(pane->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(pane->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(pane->maximumBlockCount(), 0);  // no limit
}

TEST_F(MainWindowViewTest, TabFollowsTheFocusOrderFromTheMonitorPane) {
  ShowAndActivate();
  ASSERT_EQ(QApplication::focusWidget(), Widget("txtMonitor"));
  // cmdClosePort is disabled while the port is closed and takes no focus.
  const std::vector<std::string> expected = {
      "txtMonitor", "Command21", "Command20", "Command6", "Command7", "fhGPRSaddr", "bt", "cmdOpenPort",
      "ComboPort", "just1", "Command2", "Command3", "CH1", "Command8", "Combt", "Command1", "Command9", "CH2",
      "Command10", "CH3", "Command11", "CH4", "Command12", "Command13", "Command14", "just2", "Command15",
      "Command16", "just3", "Command17", "Command18", "just4", "Command19", "Command22", "Command23", "Command24",
      "txtMonitor"};
  // Starts from the pane that holds focus; pressing Tab one time fewer than the list's length
  // makes the final expected "txtMonitor" check that the order wraps back to the start.
  std::vector<std::string> walked = {QApplication::focusWidget()->objectName().toStdString()};
  for (std::size_t i = 1; i < expected.size(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    walked.push_back(QApplication::focusWidget()->objectName().toStdString());
  }
  EXPECT_EQ(walked, expected);
  // Tab must move focus out of the pane rather than insert a tab character into the monitor's
  // text.
  EXPECT_EQ(window->txtMonitor.Text().find('\t'), std::string::npos);
}

// ---- bindings, over every control of the window

Control& ModelOf(frmMain& window, const ModelMember& member) {
  // Visits the ModelMember variant: an empty alternative throws, and any other is a pointer to a
  // member of frmMain, dereferenced on the window and returned as the Control it is. Callers skip
  // the empty case first, so the throw only catches misuse.
  return std::visit(
      [&window](auto m) -> Control& {
        if constexpr (std::is_same_v<decltype(m), std::monostate>) {
          throw std::logic_error("no model");
        } else {
          return window.*m;
        }
      },
      member);
}

// Needs the shown window, since isVisible is only true for widgets of a window that is shown.
TEST_F(MainWindowViewTest, EveryControlShowsItsModelsEnabledAndVisible) {
  ShowAndActivate();
  int bound = 0;
  for (const ControlLayout& c : MainWindowLayout()) {
    if (std::holds_alternative<std::monostate>(c.model)) continue;
    ++bound;
    Control& model = ModelOf(*window, c.model);
    QWidget* w = Widget(c.name);
    const bool enabled = model.Enabled();
    const bool visible = model.Visible();
    EXPECT_EQ(w->isEnabled(), enabled) << c.name;
    EXPECT_EQ(w->isVisible(), visible) << c.name;

    // Flipping both states and then restoring them shows the widget follows each later change of
    // the model, not only the value it started with.
    model.SetEnabled(!enabled);
    model.SetVisible(!visible);
    EXPECT_EQ(w->isEnabled(), !enabled) << c.name;
    EXPECT_EQ(w->isVisible(), !visible) << c.name;
    model.SetEnabled(enabled);
    model.SetVisible(visible);
    EXPECT_EQ(w->isEnabled(), enabled) << c.name;
    EXPECT_EQ(w->isVisible(), visible) << c.name;
  }
  EXPECT_EQ(bound, 39);  // every control of the window but its frames and its label
}

// Each button of the layout is tried once through QPushButton::click and, if still clickable, once
// through a real mouse event.
TEST_F(MainWindowViewTest, AClickOnAnyButtonIsItsModelsClickUnlessDisabledOrHidden) {
  ShowAndActivate();
  for (const ControlLayout& c : MainWindowLayout()) {
    const auto* member = std::get_if<Button frmMain::*>(&c.model);
    if (member == nullptr) continue;
    Button& model = (*window).**member;
    auto* w = Widget<QPushButton>(c.name);
    int clicks = 0;
    const Connection counting = model.Click.Connect([&] { ++clicks; });
    const bool clickable = model.Enabled() && model.Visible();
    w->click();
    // A model that is disabled or hidden must see no click at all.
    EXPECT_EQ(clicks, clickable ? 1 : 0) << c.name;
    // The first click may have disabled the button ("打开" does).
    if (model.Enabled() && model.Visible()) {
      const int before = clicks;
      // The mouse event goes through Qt's full press and release path rather than the click()
      // shortcut.
      QTest::mouseClick(w, Qt::LeftButton);
      EXPECT_EQ(clicks, before + 1) << c.name;
    }
  }
}

TEST_F(MainWindowViewTest, TextBoxesShowTheModelsTextAndTypingSetsIt) {
  ShowAndActivate();
  for (const ControlLayout& c : MainWindowLayout()) {
    const auto* member = std::get_if<TextBox frmMain::*>(&c.model);
    if (member == nullptr) continue;
    TextBox& model = (*window).**member;
    auto* w = Widget<QLineEdit>(c.name);
    EXPECT_EQ(w->text().toStdString(), model.Text()) << c.name;

    // Model to widget: the text, with non-ASCII characters, shows as set.
    model.SetText("温度 -12.5");
    EXPECT_EQ(w->text(), QString("温度 -12.5")) << c.name;
    w->setFocus();
    // Selecting everything first makes the typed keys replace the text instead of adding to it.
    w->selectAll();
    QTest::keyClicks(w, "7.25");
    EXPECT_EQ(model.Text(), "7.25") << c.name;
    QTest::keyClick(w, Qt::Key_Backspace);
    // One Backspace after "7.25" leaves "7.2" in the model, so every edit reaches the model, not
    // only a finished entry.
    EXPECT_EQ(model.Text(), "7.2") << c.name;
  }
}

TEST_F(MainWindowViewTest, ListsShowTheModelsEntriesAndAChoiceIsTheModelsClick) {
  ShowAndActivate();
  for (const ControlLayout& c : MainWindowLayout()) {
    const auto* member = std::get_if<DropDownList frmMain::*>(&c.model);
    if (member == nullptr) continue;
    DropDownList& model = (*window).**member;
    auto* w = Widget<QComboBox>(c.name);
    // Stops here on a count mismatch, since the next line indexes both lists by the model's count.
    ASSERT_EQ(w->count(), model.ListCount()) << c.name;
    for (int32_t i = 0; i < model.ListCount(); ++i) EXPECT_EQ(w->itemText(i).toStdString(), model.List(i));
    EXPECT_EQ(w->currentIndex(), model.ListIndex()) << c.name;

    model.SetListIndex(0);
    EXPECT_EQ(w->currentIndex(), 0) << c.name;
    int clicks = 0;
    const Connection counting = model.Click.Connect([&] { ++clicks; });
    w->setFocus();
    // From index 0 one Down key must move the model to index 1 and raise exactly one Click, so
    // every list needs at least two entries.
    QTest::keyClick(w, Qt::Key_Down);
    EXPECT_EQ(model.ListIndex(), 1) << c.name;
    EXPECT_EQ(clicks, 1) << c.name;
    // Index -1 clears the selection, and the combo box then shows no text.
    model.SetListIndex(-1);
    EXPECT_EQ(w->currentIndex(), -1) << c.name;
    EXPECT_EQ(w->currentText(), QString()) << c.name;
  }
  // Entries set by the logic show as they come.
  window->ComboPort.Clear();
  // After Clear and one AddItem the widget must hold only the new entry, not the earlier list plus
  // it.
  window->ComboPort.AddItem("COM9");
  EXPECT_EQ(Widget<QComboBox>("ComboPort")->count(), 1);
  EXPECT_EQ(Widget<QComboBox>("ComboPort")->itemText(0), QString("COM9"));
}

TEST_F(MainWindowViewTest, Choosing43000InBtShows9600) {
  ShowAndActivate();
  auto* bt = Widget<QComboBox>("bt");
  // Traced: from index 7 one Down key leaves the model at index 5, showing 9600, rather than at 8.
  window->bt.SetListIndex(7);
  bt->setFocus();
  QTest::keyClick(bt, Qt::Key_Down);
  EXPECT_EQ(window->bt.ListIndex(), 5);
  EXPECT_EQ(bt->currentText(), QString("9600"));
}

TEST_F(MainWindowViewTest, PortPanelFollowsTheOpenAndCloseButtons) {
  ShowAndActivate();
  EXPECT_EQ(Widget<QComboBox>("ComboPort")->currentText(), QString("COM1"));
  Widget<QComboBox>("Combt")->setFocus();
  for (int i = 0; i < 5; ++i) QTest::keyClick(Widget("Combt"), Qt::Key_Down);
  // Stops here if the five Down presses did not land on 9600.
  ASSERT_EQ(window->Combt.Text(), "9600");

  QTest::mouseClick(Widget("cmdOpenPort"), Qt::LeftButton);
  EXPECT_TRUE(serial.IsOpen(1));
  // While the port is open the port list, the open button and auto-find are disabled and the close
  // button enabled; the rate list stays usable.
  EXPECT_FALSE(Widget("ComboPort")->isEnabled());
  EXPECT_FALSE(Widget("cmdOpenPort")->isEnabled());
  EXPECT_TRUE(Widget("cmdClosePort")->isEnabled());
  EXPECT_FALSE(Widget("Command1")->isEnabled());
  EXPECT_TRUE(Widget("Combt")->isEnabled());

  // Closing gives the port list and auto-find back.
  QTest::mouseClick(Widget("cmdClosePort"), Qt::LeftButton);
  EXPECT_FALSE(serial.IsOpen(1));
  EXPECT_TRUE(Widget("ComboPort")->isEnabled());
  EXPECT_TRUE(Widget("Command1")->isEnabled());
}

TEST_F(MainWindowViewTest, ClosingTheWindowUnloadsIt) {
  ShowAndActivate();
  // Index 5 is 9600, as the previous test's five Down presses reached; Press drives the model
  // directly without going through the widget.
  window->Combt.SetListIndex(5);
  window->cmdOpenPort.Press();
  ASSERT_TRUE(serial.IsOpen(1));
  // Closing the view has to unload the window, and unloading has to close the open port.
  view->close();
  EXPECT_FALSE(window->Loaded());
  EXPECT_FALSE(serial.IsOpen(1));
}

// ---- monitor pane

class MonitorPaneViewTest : public MainWindowViewTest {
protected:
  // The base set-up runs first so the view exists before the pane is looked up.
  void SetUp() override {
    MainWindowViewTest::SetUp();
    pane = Widget<QPlainTextEdit>("txtMonitor");
  }
  QPlainTextEdit* pane = nullptr;
};

TEST_F(MonitorPaneViewTest, ShowsTheModelsTextLineByLine) {
  // Load leaves two lines in the monitor.
  EXPECT_EQ(pane->toPlainText().toStdString(), "本软件不支持43000波特率\n自动查找功能只能接一个设备\n");
  window->AppendMonitor("发送: \r\n00 03 00 28 00 01 05 D3");
  window->AppendMonitor("");
  EXPECT_EQ(pane->toPlainText().toStdString(), Lf(window->txtMonitor.Text()));
  // Six blocks: the two lines from Load, "发送: ", the hex line, the empty entry, and the empty
  // block after the final line break.
  EXPECT_EQ(pane->document()->blockCount(), 6);
}

TEST_F(MonitorPaneViewTest, AnEntryIsAddedAtTheEndWithoutRewritingThePane) {
  std::vector<std::pair<int, int>> changes;  // (position, characters removed)
  const auto watch = QObject::connect(pane->document(), &QTextDocument::contentsChange,
                                      [&](int position, int removed, int) { changes.emplace_back(position, removed); });
  // characterCount counts the closing paragraph separator, so text added at the very end lands at
  // position before - 1.
  const int before = pane->document()->characterCount();
  window->AppendMonitor("接收: ");
  QObject::disconnect(watch);
  ASSERT_FALSE(changes.empty());
  // Every change starts at or past the old end and removes nothing, so entries are appended and
  // the pane is never rewritten.
  for (const auto& [position, removed] : changes) {
    EXPECT_GE(position, before - 1);
    EXPECT_EQ(removed, 0);
  }
}

TEST_F(MonitorPaneViewTest, CaretAndViewFollowTheLastEntry) {
  ShowAndActivate();
  // Three hundred two-line entries are far more than the pane shows, so the scroll bar gets a
  // range.
  for (int i = 0; i < 300; ++i) window->AppendMonitor("发送: \r\n00 03 00 28 00 01 05 D3");
  // Lets Qt finish layout so the scroll bar's range and value are up to date before they are read.
  QApplication::processEvents();
  // The caret sits after the last character, one before characterCount.
  EXPECT_EQ(pane->textCursor().position(), pane->document()->characterCount() - 1);
  QScrollBar* bar = pane->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_EQ(pane->toPlainText().toStdString(), Lf(window->txtMonitor.Text()));
}

// The stepped-rate search adds its line at the end but leaves the caret, the
// selection and the view where the user had them.
TEST_F(MonitorPaneViewTest, AStepOfTheRateSearchLeavesCaretSelectionAndViewAlone) {
  ShowAndActivate();
  for (int i = 0; i < 100; ++i) window->AppendMonitor("发送: \r\n00 03 00 28 00 01 05 D3");
  QTextCursor caret = pane->textCursor();
  // Anchor at 3 and position at 8 make a selection that must survive the timer's entry.
  caret.setPosition(3);
  caret.setPosition(8, QTextCursor::KeepAnchor);
  pane->setTextCursor(caret);
  QScrollBar* bar = pane->verticalScrollBar();
  // Scrolled to the top, away from the end where the entry is added.
  bar->setValue(0);
  QApplication::processEvents();
  ASSERT_GT(bar->maximum(), 0);

  window->Timer2->SetEnabled(true);  // nothing in the console does this
  // Enough virtual time for Timer2 to add its line before it is turned off again.
  clock.RunForMs(300);
  window->Timer2->SetEnabled(false);
  QApplication::processEvents();

  // The added line carries a tab before its line break, and the pane shows it as the model has it.
  EXPECT_TRUE(pane->toPlainText().endsWith(QString("D3\n使用600波特率连接\t\n")));
  EXPECT_EQ(pane->toPlainText().toStdString(), Lf(window->txtMonitor.Text()));
  EXPECT_EQ(pane->textCursor().anchor(), 3);
  EXPECT_EQ(pane->textCursor().position(), 8);
  EXPECT_EQ(bar->value(), 0);
}

TEST_F(MonitorPaneViewTest, TypedTextBecomesPartOfTheRecordAheadOfTheNextEntry) {
  ShowAndActivate();
  pane->setFocus();
  pane->moveCursor(QTextCursor::End);
  QTest::keyClicks(pane, "note 1");
  // Return in the pane becomes "\r\n" in the model's text.
  QTest::keyClick(pane, Qt::Key_Return);
  QTest::keyClicks(pane, "ok");
  EXPECT_EQ(window->txtMonitor.Text(), "本软件不支持43000波特率\r\n自动查找功能只能接一个设备\r\nnote 1\r\nok");
  // The entry follows the typed "ok" directly, with no line break inserted before it, and ends
  // with its own "\r\n".
  window->AppendMonitor("接收: ");
  EXPECT_EQ(window->txtMonitor.Text(),
            "本软件不支持43000波特率\r\n自动查找功能只能接一个设备\r\nnote 1\r\nok接收: \r\n");
  EXPECT_EQ(pane->toPlainText().toStdString(), Lf(window->txtMonitor.Text()));
}

TEST_F(MonitorPaneViewTest, ClrShowsOneSpace) {
  ShowAndActivate();
  // CLR leaves the monitor holding one space, and the next entry follows that space directly.
  QTest::mouseClick(Widget("Command23"), Qt::LeftButton);
  EXPECT_EQ(pane->toPlainText(), QString(" "));
  window->AppendMonitor("检测完成!");
  EXPECT_EQ(pane->toPlainText(), QString(" 检测完成!\n"));
}

}  // namespace
}  // namespace km36::ui
