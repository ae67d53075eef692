/*
 * Implements the list and monitor models: each change updates the state and then emits Changed or
 * Appended, so the bound view re-reads or extends what it shows.
 */
#include "console/window/controls.h"

namespace km36 {
namespace {
const std::string kEmpty;
}

void DropDownList::Clear() {
  items_.clear();
  index_ = -1;
  Changed.Emit();
}

void DropDownList::AddItem(std::string item) {
  items_.push_back(std::move(item));
  Changed.Emit();
}

const std::string& DropDownList::List(int32_t index) const {
  if (index < 0 || index >= ListCount()) return kEmpty;
  return items_[static_cast<std::size_t>(index)];
}

bool DropDownList::SetListIndex(int32_t index) {
  if (index < -1 || index >= ListCount()) return false;
  const bool moved = index != index_;
  index_ = index;
  if (moved) Changed.Emit();
  // Click is raised on every accepted call, even when the index did not move, while Changed needs
  // a move; so bt's ApplyBaudRule also runs on a re-selection.
  Click.Emit();
  return true;
}

void MonitorBox::SetText(std::string text) {
  text_ = std::move(text);
  Changed.Emit();
}

void MonitorBox::Append(std::string_view text, bool caretToEnd) {
  text_.append(text);
  Appended.Emit(text, caretToEnd);
}

}  // namespace km36
