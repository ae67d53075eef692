#include "ui/qt_message_boxes.h"

#include <QGuiApplication>
#include <QMessageBox>

namespace km36::ui {

void QtMessageBoxes::Show(const std::string& text, const std::string& title, Icon icon) {
  const QString caption = title.empty() ? QGuiApplication::applicationDisplayName() : QString::fromStdString(title);
  QMessageBox box(icon == Icon::Information ? QMessageBox::Information : QMessageBox::NoIcon, caption, QString(),
                  QMessageBox::Ok, parent_.data());
  // A text holds what the user typed: "<b>12</b>" shows as typed, not bold.
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromStdString(text));
  box.exec();
}

}  // namespace km36::ui
