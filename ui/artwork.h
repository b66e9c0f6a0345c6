#pragma once

#include <QIcon>
#include <QPixmap>

namespace velmora::ui {

// The program's icon and the picture of its picture page, drawn rather than shipped.
QIcon appIcon();
QPixmap frontPicture();  // 702 x 464

}  // namespace velmora::ui
