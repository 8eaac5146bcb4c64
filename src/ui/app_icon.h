#pragma once
// The program's icon, drawn at start so that no image file has to be shipped.

#include <QIcon>

namespace drovik::ui {

QIcon app_icon();

}  // namespace drovik::ui
