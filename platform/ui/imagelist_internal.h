// Inside the UI layer: an item's picture as list and tree views show it,
// the state image (check box) first, then the image with its overlay.
#pragma once

#include <QImage>

#include "platform/ui/imagelist.h"

namespace win::ui {

// state_index and image below 0 draw nothing of that part; overlay 0 none.
// A null image when nothing is drawn.
QImage ComposeItemImage(HIMAGELIST state_list, int state_index, HIMAGELIST list, int image, int overlay);
QImage IconImage(HICON icon);

}  // namespace win::ui
