#pragma once

#include <QIcon>

namespace velmora::ui {

// The program's icon, drawn rather than shipped.
QIcon appIcon();

}  // namespace velmora::ui
