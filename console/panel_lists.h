// What the log and quarantine panels do alike with their list: the skin's
// colours and a style per look, and the context menu at a right click.
#pragma once

#include <functional>

#include "common/ui/list_controls.h"
#include "console/panels.h"
#include "platform/ui/afx_menu.h"

namespace orvex::console {

// In graphic mode the list takes the panel's seven skin colours and
// `skinned_style`, else `plain_style`.
void ApplyListLook(afx::CWnd& window, CColorListCtrl& list, bool skinned, DWORD skinned_style, DWORD plain_style);

// WM_CONTEXTMENU at screen point `lparam` over the list: no menu unless the
// point lies on an item or on the list's empty area; `prepare` greys what
// it must, given the item hit (-1 on the empty area). The item hit, or -2
// when no menu was shown.
int ShowListMenu(afx::CWnd* owner, CColorListCtrl& list, win::LPARAM lparam, UINT menu_id,
                 const std::function<void(afx::CMenu* menu, int item)>& prepare);

}  // namespace orvex::console
