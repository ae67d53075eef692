/*
 * Keeps Qt widgets and the console's control models in step in both directions. Each binder class
 * paints its widget from the model once when built, and again each time the model's Changed signal
 * fires. It also connects a widget signal that carries the user's action back into the model. The
 * model-side subscription is held in a Connection member, and the widget-side ones in a
 * WidgetConnections, so destroying the binding ends both directions together. The Bind overloads
 * are the only way in, and each returns the binding behind the plain Binding base.
 */
#include "ui/binders.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QTextDocument>

#include <string>
#include <string_view>
#include <vector>

#include "console/window/controls.h"

namespace km36::ui {
namespace {

// The length is passed explicitly, so the view needs no terminating NUL and embedded NULs are
// kept.
QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Widget-side connections, undone with the binding.
class WidgetConnections {
public:
  WidgetConnections() = default;
  WidgetConnections(const WidgetConnections&) = delete;
  WidgetConnections& operator=(const WidgetConnections&) = delete;
  // Disconnecting here means a widget signal arriving after the binding is gone can no longer call
  // a lambda that captured the destroyed binding's this.
  ~WidgetConnections() {
    for (const auto& c : list_) QObject::disconnect(c);
  }
  void Add(QMetaObject::Connection c) { list_.push_back(std::move(c)); }

private:
  std::vector<QMetaObject::Connection> list_;
};

// Enabled and Visible are shown once at construction and again on every Changed; a click calls
// Press.
class ButtonBinding final : public Binding {
public:
  ButtonBinding(QPushButton& widget, Button& model) : widget_(widget), model_(model) {
    ShowCommon(widget_, model_);
    changed_ = model_.Changed.Connect([this] { ShowCommon(widget_, model_); });
    widgetSide_.Add(QObject::connect(&widget_, &QPushButton::clicked, [this] { model_.Press(); }));
  }

private:
  QPushButton& widget_;
  Button& model_;
  // Members are destroyed in reverse order, so widgetSide_ drops the Qt connections before
  // changed_ goes.
  Connection changed_;
  WidgetConnections widgetSide_;
};

class TextBoxBinding final : public Binding {
public:
  TextBoxBinding(QLineEdit& widget, TextBox& model) : widget_(widget), model_(model) {
    Show();
    changed_ = model_.Changed.Connect([this] { Show(); });
    // textEdited fires only for user edits, not for setText, so Show writing the model's text
    // never loops back into SetText.
    widgetSide_.Add(QObject::connect(&widget_, &QLineEdit::textEdited,
                                     [this](const QString& text) { model_.SetText(text.toStdString()); }));
  }

private:
  // The text and the common properties are redrawn on every Changed, including ones raised by the
  // user's own typing.
  void Show() {
    const QString text = Q(model_.Text());
    if (widget_.text() != text) widget_.setText(text);  // leaves the caret alone while the user types
    ShowCommon(widget_, model_);
  }

  QLineEdit& widget_;
  TextBox& model_;
  Connection changed_;
  WidgetConnections widgetSide_;
};

class ListBinding final : public Binding {
public:
  ListBinding(QComboBox& widget, DropDownList& model) : widget_(widget), model_(model) {
    Show();
    changed_ = model_.Changed.Connect([this] { Show(); });
    // activated, not currentIndexChanged: choosing the entry already selected
    // is a choice too, and the program's own settings come from the model.
    widgetSide_.Add(QObject::connect(&widget_, &QComboBox::activated, [this](int index) {
      // When the model refuses the index, Show puts the widget back on the model's ListIndex, so
      // the widget never holds a selection the model lacks.
      if (!model_.SetListIndex(index)) Show();
    }));
  }

private:
  void Show() {
    // The blocker silences the combo box's own signals for this scope, so clear, addItem and
    // setCurrentIndex notify no one.
    const QSignalBlocker quiet(&widget_);
    // The list is rebuilt only when the entries differ: if the model still holds {"COM1","COM2"}
    // and the widget shows the same two, only the current index is set.
    if (!SameEntries()) {
      widget_.clear();
      for (const std::string& item : model_.Items()) widget_.addItem(Q(item));
    }
    widget_.setCurrentIndex(model_.ListIndex());
    ShowCommon(widget_, model_);
  }

  // Entries are compared by count first, then text by text in order.
  bool SameEntries() const {
    const auto& items = model_.Items();
    if (static_cast<std::size_t>(widget_.count()) != items.size()) return false;
    for (int i = 0; i < widget_.count(); ++i) {
      if (widget_.itemText(i) != Q(items[static_cast<std::size_t>(i)])) return false;
    }
    return true;
  }

  QComboBox& widget_;
  DropDownList& model_;
  Connection changed_;
  WidgetConnections widgetSide_;
};

// The monitor pane can grow without bound, so an append touches only the end
// of the document; the whole text is set only when the logic replaces it.
class MonitorBinding final : public Binding {
public:
  MonitorBinding(QPlainTextEdit& widget, MonitorBox& model) : widget_(widget), model_(model) {
    Rewrite();
    changed_ = model_.Changed.Connect([this] { Rewrite(); });
    appended_ = model_.Appended.Connect([this](std::string_view text, bool caretToEnd) { Append(text, caretToEnd); });
    widgetSide_.Add(QObject::connect(&widget_, &QPlainTextEdit::textChanged, [this] { TakeTyping(); }));
  }

private:
  void Rewrite() {
    // writing_ marks our own changes: setPlainText emits textChanged, and without the flag
    // TakeTyping would hand the logic's text back to the model as if the user had typed it.
    writing_ = true;
    widget_.setPlainText(Q(model_.Text()));
    writing_ = false;
    ShowCommon(widget_, model_);
  }

  void Append(std::string_view text, bool caretToEnd) {
    writing_ = true;
    // A separate cursor inserts at the end without moving the user's caret, which moves only when
    // caretToEnd asks for it.
    QTextCursor end(widget_.document());
    end.movePosition(QTextCursor::End);
    end.insertText(Q(text));
    writing_ = false;
    if (caretToEnd) {
      QTextCursor caret = widget_.textCursor();
      caret.movePosition(QTextCursor::End);
      widget_.setTextCursor(caret);
      widget_.ensureCursorVisible();
      // ensureCursorVisible stops once the caret's line shows; go to the very end.
      QScrollBar* bar = widget_.verticalScrollBar();
      bar->setValue(bar->maximum());
    }
  }

  // The pane shows each CR LF as one line break; the model keeps CR LF.
  void TakeTyping() {
    if (writing_) return;
    QString shown = widget_.toPlainText();
    // For example, the shown text "a\nb" reaches the model as "a\r\nb".
    shown.replace(QChar('\n'), QStringLiteral("\r\n"));
    model_.SetTextFromUser(shown.toStdString());
  }

  QPlainTextEdit& widget_;
  MonitorBox& model_;
  bool writing_ = false;
  Connection changed_;
  Connection appended_;
  WidgetConnections widgetSide_;
};

}  // namespace

// Copies the two properties that every control model has, whatever its widget kind.
void ShowCommon(QWidget& widget, const Control& model) {
  widget.setEnabled(model.Enabled());
  widget.setVisible(model.Visible());
}

std::unique_ptr<Binding> Bind(QPushButton& widget, Button& model) {
  return std::make_unique<ButtonBinding>(widget, model);
}
std::unique_ptr<Binding> Bind(QLineEdit& widget, TextBox& model) {
  return std::make_unique<TextBoxBinding>(widget, model);
}
std::unique_ptr<Binding> Bind(QComboBox& widget, DropDownList& model) {
  return std::make_unique<ListBinding>(widget, model);
}
std::unique_ptr<Binding> Bind(QPlainTextEdit& widget, MonitorBox& model) {
  return std::make_unique<MonitorBinding>(widget, model);
}

}  // namespace km36::ui
