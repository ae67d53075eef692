#pragma once
// One binder per kind of control keeps a widget and its control model in step
// both ways: what the logic sets shows in the widget, and what the user does
// in the widget reaches the model as the toolkit event the logic handles. The
// widget holds no state of its own that the model does not have.
//
// A binding lives as long as the returned object; it must go before the
// widget and the model.

#include <memory>

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace km36 {
class Button;
class Control;
class DropDownList;
class MonitorBox;
class TextBox;
}  // namespace km36

namespace km36::ui {

class Binding {
public:
  virtual ~Binding() = default;
};

// A click on the widget is the button's Press.
std::unique_ptr<Binding> Bind(QPushButton& widget, Button& model);
// Typing sets the model's Text; the model's Text shows in the widget.
std::unique_ptr<Binding> Bind(QLineEdit& widget, TextBox& model);
// The widget shows the model's entries and selection; a user's choice, also
// of the entry already selected, sets ListIndex and so raises Click.
std::unique_ptr<Binding> Bind(QComboBox& widget, DropDownList& model);
// Appends are added at the end without rewriting the pane; typed text
// becomes part of the model's text.
std::unique_ptr<Binding> Bind(QPlainTextEdit& widget, MonitorBox& model);

// The properties every control has: Enabled and Visible.
void ShowCommon(QWidget& widget, const Control& model);

}  // namespace km36::ui
