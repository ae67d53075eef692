#pragma once
// Modal message boxes over QMessageBox.

#include <QPointer>
#include <QWidget>

#include "platform/message_box.h"

namespace km36::ui {

class QtMessageBoxes final : public MessageBoxes {
public:
  // Boxes are centred over `parent` while it lives.
  void SetParent(QWidget* parent) { parent_ = parent; }

  // Texts show as plain text. An empty title shows the application's name.
  void Show(const std::string& text, const std::string& title, Icon icon) override;

private:
  QPointer<QWidget> parent_;
};

}  // namespace km36::ui
