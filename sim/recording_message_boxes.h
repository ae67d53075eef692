#pragma once
// Message boxes that a test reads back instead of a person; each returns at
// once, as if the user had pressed OK. A test may hook what happens while a
// box is open.

#include <functional>
#include <string>
#include <vector>

#include "platform/message_box.h"

namespace km36::sim {

class RecordingMessageBoxes final : public MessageBoxes {
public:
  struct Shown {
    std::string text;
    std::string title;
    Icon icon;
  };
  std::vector<Shown> shown;
  std::function<void()> whileOpen;  // runs while the box is "open"

  void Show(const std::string& text, const std::string& title, Icon icon) override {
    shown.push_back({text, title, icon});
    if (whileOpen) whileOpen();
  }
};

}  // namespace km36::sim
