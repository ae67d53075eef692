#include "ui/qt_message_boxes.h"

#include <QGuiApplication>
#include <QMessageBox>

namespace km36::ui {

void QtMessageBoxes::Show(const std::string& text, const std::string& title, Icon icon) {
  const QString caption = title.empty() ? QGuiApplication::applicationDisplayName() : QString::fromStdString(title);
  QMessageBox box(icon == Icon::Information ? QMessageBox::Information : QMessageBox::NoIcon, caption,
                  QString::fromStdString(text), QMessageBox::Ok, parent_.data());
  box.exec();
}

}  // namespace km36::ui
