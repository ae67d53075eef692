#pragma once
// Modal message boxes with an OK button; Show returns once the user closed it.

#include <string>

namespace km36 {

class MessageBoxes {
public:
  enum class Icon { None, Information };
  virtual ~MessageBoxes() = default;
  // An empty title shows the application's own title.
  virtual void Show(const std::string& text, const std::string& title, Icon icon) = 0;
};

}  // namespace km36
