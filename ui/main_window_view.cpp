/*
 * Builds the main window's view from a static table, kLayout. Each row gives a control's name and
 * kind, the frame that holds it, its caption, tool tip, rectangle in twips, font size, boldness,
 * and the frmMain member it binds to. Build walks the table in order, creating each widget under
 * its holder and keeping its binding in bindings_. It then chains the Tab order from kTabOrder and
 * puts the focus on the monitor pane. showEvent centres the window once, and closeEvent unloads
 * the model.
 */
#include "ui/main_window_view.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFontDatabase>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>


#include "console/window/maker.h"
#include "ui/window_icon.h"

namespace km36::ui {
namespace {

using K = ControlKind;
// This tool tip is shared by the four offset boxes; the next one is shared by both baud-rate
// lists.
constexpr const char* kRangeTip = "设置范围为(-12.8~12.7)";
constexpr const char* kNo43000Tip = "不支持43000";

// The banner label: blue text on the colour the system gives an active
// window's border.
constexpr QRgb kBannerText = qRgb(0, 0, 255);
// Used as the banner label's background fill.
constexpr QRgb kActiveBorder = qRgb(180, 180, 180);

// clang-format off
const ControlLayout kLayout[] = {
    {"Label5",       K::Label,   nullptr,  "KM36调试软件", nullptr,  {120, 120, 6975, 615},    27.75, true,  {}},
    {"Frame1",       K::Frame,   nullptr,  "通迅口",       nullptr,  {240, 840, 3930, 1095},   9,     false, {}},
    {"ComboPort",    K::List,    "Frame1", nullptr,        nullptr,  {120, 240, 975, 300},     9,     false, &frmMain::ComboPort},
    {"Combt",        K::List,    "Frame1", nullptr,        kNo43000Tip, {1200, 240, 1215, 330}, 10.5, false, &frmMain::Combt},
    {"cmdClosePort", K::Button,  "Frame1", "关闭",         nullptr,  {480, 600, 555, 345},     9,     false, &frmMain::cmdClosePort},
    {"cmdOpenPort",  K::Button,  "Frame1", "打开",         nullptr,  {1440, 585, 585, 345},    9,     false, &frmMain::cmdOpenPort},
    {"Command1",     K::Button,  "Frame1", "自动查找",     "请先关闭串口", {2475, 225, 1335, 735}, 0, false, &frmMain::Command1},
    {"Frame3",       K::Frame,   nullptr,  "实时温度(℃)",  nullptr,  {270, 2160, 3135, 2610},  10.5,  false, {}},
    {"CH1",          K::TextBox, "Frame3", nullptr,        nullptr,  {105, 315, 1695, 375},    0,     false, &frmMain::CH1},
    {"Command8",     K::Button,  "Frame3", "读取",         nullptr,  {2025, 315, 855, 375},    0,     false, &frmMain::Command8},
    {"CH2",          K::TextBox, "Frame3", nullptr,        nullptr,  {90, 765, 1695, 375},     0,     false, &frmMain::CH2},
    {"Command9",     K::Button,  "Frame3", "读取",         nullptr,  {2010, 765, 855, 375},    0,     false, &frmMain::Command9},
    {"CH3",          K::TextBox, "Frame3", nullptr,        nullptr,  {90, 1215, 1695, 375},    0,     false, &frmMain::CH3},
    {"Command10",    K::Button,  "Frame3", "读取",         nullptr,  {2010, 1215, 855, 375},   0,     false, &frmMain::Command10},
    {"CH4",          K::TextBox, "Frame3", nullptr,        nullptr,  {90, 1665, 1695, 375},    0,     false, &frmMain::CH4},
    {"Command11",    K::Button,  "Frame3", "读取",         nullptr,  {2010, 1665, 855, 375},   0,     false, &frmMain::Command11},
    {"Command12",    K::Button,  "Frame3", "读取所有",     nullptr,  {765, 2160, 1665, 375},   10.5,  false, &frmMain::Command12},
    {"Frame2",       K::Frame,   nullptr,  "偏移值设置",   "(-12.8-12.7)", {3600, 2160, 3135, 2610}, 10.5, false, {}},
    {"Command24",    K::Button,  "Frame2", "Reset",        nullptr,  {2340, 0, 780, 330},      9,     false, &frmMain::Command24},
    {"Command3",     K::Button,  "Frame2", "设置",         nullptr,  {120, 360, 855, 375},     0,     false, &frmMain::Command3},
    {"just1",        K::TextBox, "Frame2", nullptr,        kRangeTip, {1080, 360, 855, 375},   0,     false, &frmMain::just1},
    {"Command2",     K::Button,  "Frame2", "读取",         nullptr,  {2160, 360, 855, 375},    0,     false, &frmMain::Command2},
    {"Command13",    K::Button,  "Frame2", "设置",         nullptr,  {135, 810, 855, 375},     0,     false, &frmMain::Command13},
    {"just2",        K::TextBox, "Frame2", nullptr,        kRangeTip, {1095, 810, 855, 375},   0,     false, &frmMain::just2},
    {"Command14",    K::Button,  "Frame2", "读取",         nullptr,  {2175, 810, 855, 375},    0,     false, &frmMain::Command14},
    {"Command15",    K::Button,  "Frame2", "设置",         nullptr,  {135, 1260, 855, 375},    0,     false, &frmMain::Command15},
    {"just3",        K::TextBox, "Frame2", nullptr,        kRangeTip, {1095, 1260, 855, 375},  0,     false, &frmMain::just3},
    {"Command16",    K::Button,  "Frame2", "读取",         nullptr,  {2175, 1260, 855, 375},   0,     false, &frmMain::Command16},
    {"Command17",    K::Button,  "Frame2", "设置",         nullptr,  {135, 1710, 855, 375},    0,     false, &frmMain::Command17},
    {"just4",        K::TextBox, "Frame2", nullptr,        kRangeTip, {1095, 1710, 855, 375},  0,     false, &frmMain::just4},
    {"Command18",    K::Button,  "Frame2", "读取",         nullptr,  {2175, 1710, 855, 375},   0,     false, &frmMain::Command18},
    {"Command19",    K::Button,  "Frame2", "设置所有",     nullptr,  {135, 2160, 1350, 375},   10.5,  false, &frmMain::Command19},
    {"Command22",    K::Button,  "Frame2", "读取所有",     nullptr,  {1620, 2160, 1395, 375},  10.5,  false, &frmMain::Command22},
    {"Frame5",       K::Frame,   nullptr,  "站地址设置",   nullptr,  {270, 4815, 3135, 855},   10.5,  false, {}},
    {"Command21",    K::Button,  "Frame5", "设置",         nullptr,  {120, 360, 855, 375},     0,     false, &frmMain::Command21},
    {"fhGPRSaddr",   K::TextBox, "Frame5", nullptr,        nullptr,  {1080, 360, 855, 375},    0,     false, &frmMain::fhGPRSaddr},
    {"Command20",    K::Button,  "Frame5", "读取",         nullptr,  {2160, 360, 855, 375},    0,     false, &frmMain::Command20},
    {"Frame7",       K::Frame,   nullptr,  "波特率",       nullptr,  {3600, 4815, 3135, 855},  10.5,  false, {}},
    {"Command6",     K::Button,  "Frame7", "设置",         nullptr,  {120, 360, 735, 375},     0,     false, &frmMain::Command6},
    {"bt",           K::List,    "Frame7", nullptr,        kNo43000Tip, {960, 360, 1215, 330}, 10.5,  false, &frmMain::bt},
    {"Command7",     K::Button,  "Frame7", "读取",         nullptr,  {2280, 360, 735, 375},    0,     false, &frmMain::Command7},
    {"txtMonitor",   K::Monitor, nullptr,  nullptr,        nullptr,  {180, 5715, 6675, 1605},  9,     false, &frmMain::txtMonitor},
    {"Command23",    K::Button,  nullptr,  "CLR",          nullptr,  {5670, 6165, 825, 330},   0,     false, &frmMain::Command23},
    {"Command4",     K::Button,  nullptr,  "停止",         nullptr,  {4680, 1440, 855, 495},   0,     false, &frmMain::Command4},
    {"Command5",     K::Button,  nullptr,  "Command5",     nullptr,  {6000, 1200, 615, 375},   0,     false, &frmMain::Command5},
};

// Every name here is matched against a kLayout row's name, and the order of this list is the Tab
// order, starting at the monitor pane.
const char* const kTabOrder[] = {
    "txtMonitor", "Command21", "Command20", "Command6", "Command7", "fhGPRSaddr", "bt", "cmdClosePort",
    "cmdOpenPort", "ComboPort", "just1", "Command2", "Command3", "CH1", "Command8", "Combt", "Command1",
    "Command9", "CH2", "Command10", "CH3", "Command11", "CH4", "Command12", "Command13", "Command14", "just2",
    "Command15", "Command16", "just3", "Command17", "Command18", "just4", "Command19", "Command22", "Command23",
    "Command24",
};
// clang-format on

QRect PixelRect(const TwipsRect& r) {
  // Each field is converted on its own. Qt geometry is relative to the parent, so a child's place
  // is measured from its frame's corner.
  return {PixelsOf(r.left), PixelsOf(r.top), PixelsOf(r.width), PixelsOf(r.height)};
}

// The widget is parented to holder, so Qt owns and deletes it; only the binding is kept in
// bindings. For Button, TextBox, List and Monitor rows, the member pointer held in c.model must
// have the type matching kind, or std::get throws std::bad_variant_access. Label and Frame rows
// bind nothing.
QWidget* MakeWidget(const ControlLayout& c, frmMain& model, QWidget* holder,
                    std::vector<std::unique_ptr<Binding>>& bindings) {
  QWidget* widget = nullptr;
  switch (c.kind) {
    case K::Label: {
      auto* label = new QLabel(QString::fromUtf8(c.caption), holder);
      label->setAlignment(Qt::AlignCenter);
      label->setAutoFillBackground(true);
      QPalette palette = label->palette();
      palette.setColor(QPalette::WindowText, QColor(kBannerText));
      palette.setColor(QPalette::Window, QColor(kActiveBorder));
      label->setPalette(palette);
      widget = label;
      break;
    }
    case K::Frame:
      widget = new QGroupBox(QString::fromUtf8(c.caption), holder);
      break;
    case K::Button: {
      auto* button = new QPushButton(QString::fromUtf8(c.caption), holder);
      button->setAutoDefault(false);
      bindings.push_back(Bind(*button, model.*std::get<Button frmMain::*>(c.model)));
      widget = button;
      break;
    }
    case K::TextBox: {
      auto* edit = new QLineEdit(holder);
      edit->setAlignment(Qt::AlignCenter);
      bindings.push_back(Bind(*edit, model.*std::get<TextBox frmMain::*>(c.model)));
      widget = edit;
      break;
    }
    case K::List: {
      auto* list = new QComboBox(holder);  // pick only: not editable
      // Up to 12 entries show before the popup scrolls.
      list->setMaxVisibleItems(12);
      bindings.push_back(Bind(*list, model.*std::get<DropDownList frmMain::*>(c.model)));
      widget = list;
      break;
    }
    case K::Monitor: {
      auto* pane = new QPlainTextEdit(holder);
      pane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
      pane->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      pane->setLineWrapMode(QPlainTextEdit::WidgetWidth);
      pane->setTabChangesFocus(true);  // Tab walks the window's focus order
      // The pane is the whole record and has no bound: keep no undo copy of it.
      pane->setUndoRedoEnabled(false);
      bindings.push_back(Bind(*pane, model.*std::get<MonitorBox frmMain::*>(c.model)));
      widget = pane;
      break;
    }
  }
  // The object name is the layout name, which ControlWidget uses to find the holder, the tab chain
  // and the focus target.
  widget->setObjectName(QString::fromUtf8(c.name));
  widget->setGeometry(PixelRect(c.place));
  if (c.toolTip != nullptr) widget->setToolTip(QString::fromUtf8(c.toolTip));
  // A size of 0 keeps the font the widget inherits from its holder. Command8 has 0, so it takes
  // Frame3's 10.5-point font through Qt's font propagation. Otherwise a copy of the holder's font
  // gets the row's size and boldness; Label5, for example, gets 27.75 points, bold.
  if (c.fontPoints > 0) {
    QFont font = holder->font();
    font.setPointSizeF(c.fontPoints);
    font.setBold(c.bold);
    widget->setFont(font);
  }
  return widget;
}

}  // namespace

std::span<const ControlLayout> MainWindowLayout() { return kLayout; }

// Returns the first family in this list that is installed, compared without case, else the
// application's default family.
QString WindowFontFamily() {
  const QStringList installed = QFontDatabase::families();
  for (const char* family : {"宋体", "SimSun", "NSimSun", "WenQuanYi Zen Hei", "Noto Sans CJK SC", "Noto Serif CJK SC"}) {
    if (installed.contains(QString::fromUtf8(family), Qt::CaseInsensitive)) return QString::fromUtf8(family);
  }
  return QGuiApplication::font().family();
}

// The window font is set before Build, so the rows that copy holder->font() start from the chosen
// family and kWindowFontPoints.
MainWindowView::MainWindowView(frmMain& model, QWidget* parent) : QWidget(parent), model_(model) {
  // A fixed single border with a close box and no minimise or maximise button.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setWindowTitle(QString::fromStdString(MainWindowCaption()));
  setWindowIcon(WindowIcon());
  // The size is fixed because every control sits at an absolute place, and nothing would reflow if
  // the window were resized.
  setFixedSize(PixelsOf(kWindowWidthTwips), PixelsOf(kWindowHeightTwips));
  QFont font(WindowFontFamily());
  font.setPointSizeF(kWindowFontPoints);
  setFont(font);
  Build();
}

MainWindowView::~MainWindowView() = default;

void MainWindowView::Build() {
  for (const ControlLayout& c : kLayout) {
    // A holder is looked up by the name that MakeWidget gives a widget, so each frame's row must
    // come earlier in kLayout than the rows it holds.
    QWidget* holder = c.holder == nullptr ? this : ControlWidget(c.holder);
    MakeWidget(c, model_, holder, bindings_);
  }
  // Each name is chained after the one before it, so the list forms one unbroken Tab sequence.
  QWidget* previous = nullptr;
  for (const char* name : kTabOrder) {
    QWidget* next = ControlWidget(name);
    if (previous != nullptr) setTabOrder(previous, next);
    previous = next;
  }
  ControlWidget("txtMonitor")->setFocus();
}

// findChild searches all descendants, so controls nested inside frames are found too; with
// duplicate names, the first match is returned.
QWidget* MainWindowView::ControlWidget(std::string_view name) const {
  const QString wanted = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
  return findChild<QWidget*>(wanted);
}

// Once the window has its frame, so that the frame is what gets centred.
void MainWindowView::showEvent(QShowEvent* event) {
  // Only the first show centres the window; later shows keep wherever the user moved it.
  if (!centred_) {
    centred_ = true;
    // If the window has no screen, it stays where it is.
    const QScreen* where = screen();
    if (where != nullptr) {
      QRect frame = frameGeometry();
      frame.moveCenter(where->availableGeometry().center());
      move(frame.topLeft());
    }
  }
  QWidget::showEvent(event);
}

// Closing the window is its unload, which is never cancelled.
void MainWindowView::closeEvent(QCloseEvent* event) {
  // The close event has already passed through event filters, such as ConsoleWindows' CloseWatch,
  // before this handler unloads the model.
  model_.Unload();
  event->accept();
}

}  // namespace km36::ui
