#pragma once

#include <QIcon>

namespace km36::ui {

// The console's window icon, drawn at the sizes window managers ask for.
QIcon WindowIcon();

}  // namespace km36::ui
