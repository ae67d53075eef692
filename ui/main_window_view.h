#pragma once
// The main window as widgets: each control of the window model gets one
// widget at its place, with its caption, font and tool tip, and one binder
// that keeps the two in step. The view adds no behaviour of its own: clicks,
// choices and typing go to the control models, whose handlers are the
// window's logic, and whatever the logic sets shows here.
//
// Places are in twips, 15 to a pixel, relative to the holder, as the window
// was designed.

#include <QWidget>

#include <memory>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "console/window/frmMain.h"
#include "ui/binders.h"

namespace km36::ui {

inline constexpr int kTwipsPerPixel = 15;
inline constexpr int PixelsOf(int twips) { return (twips + kTwipsPerPixel / 2) / kTwipsPerPixel; }

// The client area, in twips.
inline constexpr int kWindowWidthTwips = 7155;
inline constexpr int kWindowHeightTwips = 7485;
inline constexpr double kWindowFontPoints = 14.25;

enum class ControlKind { Label, Frame, Button, TextBox, List, Monitor };

struct TwipsRect {
  int left, top, width, height;
};

using ModelMember = std::variant<std::monostate, Button frmMain::*, TextBox frmMain::*, DropDownList frmMain::*,
                                 MonitorBox frmMain::*>;

struct ControlLayout {
  const char* name;
  ControlKind kind;
  const char* holder;   // nullptr: the window
  const char* caption;  // of a label, frame or button
  const char* toolTip;
  TwipsRect place;
  double fontPoints;  // 0: the holder's font
  bool bold;
  ModelMember model;  // the control model a widget is bound to; none for frames and labels
};

// Every control of the window, holders before what they hold, in the order
// they stack (a later one lies over an earlier one).
std::span<const ControlLayout> MainWindowLayout();

// "宋体" where the system has it, else a CJK font that the set-up installs.
QString WindowFontFamily();

class MainWindowView final : public QWidget {
public:
  explicit MainWindowView(frmMain& model, QWidget* parent = nullptr);
  ~MainWindowView() override;

  // The widget of a control by its name; null for none.
  QWidget* ControlWidget(std::string_view name) const;

protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

private:
  void Build();

  frmMain& model_;
  bool centred_ = false;
  std::vector<std::unique_ptr<Binding>> bindings_;
};

}  // namespace km36::ui
