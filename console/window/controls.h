#pragma once
// The window's controls as small models with the toolkit semantics the logic
// relies on. The Qt view binds one widget to each and re-reads a control when
// it reports a change; tests drive them without a display.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/signal.h"

namespace km36 {

class Control {
public:
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool on) { Set(enabled_, on); }
  bool Visible() const { return visible_; }
  void SetVisible(bool on) { Set(visible_, on); }

  // Any property changed: the view re-reads the control.
  Signal<> Changed;

protected:
  template <typename T>
  void Set(T& field, T value) {
    if (field == value) return;
    field = std::move(value);
    Changed.Emit();
  }

private:
  bool enabled_ = true;
  bool visible_ = true;
};

class Button : public Control {
public:
  // What a user's click does: nothing while the button is disabled or hidden.
  void Press() {
    if (Enabled() && Visible()) Click.Emit();
  }
  Signal<> Click;
};

class TextBox : public Control {
public:
  explicit TextBox(std::string text = {}) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  // Set from code or by the user's typing.
  void SetText(std::string text) { Set(text_, std::move(text)); }

private:
  std::string text_;
};

// A pick-only drop-down list.
class DropDownList : public Control {
public:
  void Clear();
  void AddItem(std::string item);
  int32_t ListCount() const { return static_cast<int32_t>(items_.size()); }
  // The entry's text, empty outside the list.
  const std::string& List(int32_t index) const;
  const std::vector<std::string>& Items() const { return items_; }

  // -1 when nothing is selected.
  int32_t ListIndex() const { return index_; }
  // Selects an entry from code or by the user's choice and raises Click. A
  // position outside -1 .. ListCount-1 is refused: false, selection unchanged.
  bool SetListIndex(int32_t index);
  // The selected entry's text, empty when none is selected.
  const std::string& Text() const { return List(index_); }

  Signal<> Click;

private:
  std::vector<std::string> items_;
  int32_t index_ = -1;
};

// The multi-line monitor pane. Appends are reported as such, so the view can
// add text without rewriting what it shows.
class MonitorBox : public Control {
public:
  const std::string& Text() const { return text_; }
  void SetText(std::string text);                        // from code: the view rewrites the pane
  void SetTextFromUser(std::string text) { text_ = std::move(text); }  // typed: the view has it already
  // Adds text at the end; `caretToEnd` puts the caret after it, which scrolls
  // the new text into view.
  void Append(std::string_view text, bool caretToEnd);

  Signal<std::string_view, bool> Appended;

private:
  std::string text_;
};

}  // namespace km36
