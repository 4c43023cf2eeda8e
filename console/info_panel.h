// The information panel: the system information the kernel service
// compiles ('CCPl' command 20), shown as a two-column list, filled at most
// once a minute while shown, and copied to the clipboard as text.
#pragma once

#include "console/win_names.h"
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/ui/list_controls.h"
#include "console/panels.h"

namespace orvex::console {

class KernelLink;

// The reply's size and the longest column text shown.
constexpr DWORD kInfoReplyBytes = 4096;
constexpr std::size_t kInfoColumnChars = 127;

struct InfoRow {
  std::u16string first;
  std::u16string second;
  std::uint32_t data = 0;  // kColorListBold, kColorListNormal or 0
};

// The rows of a reply: at most `chars` characters, up to its terminator.
// Lines end with a carriage return (the last one may not); ESC B starts a
// bold heading, any other escape letter is dropped; a tab splits the two
// columns; a line without one is a heading across the row.
std::vector<InfoRow> ParseInfoText(const char16_t* text, std::size_t chars);

class CInfoPanel : public CPanelBase {
 public:
  CInfoPanel();
  ~CInfoPanel() override;

  BOOL OnInitDialog() override;
  // Refills when shown and more than a minute passed since the last fill.
  void OnRefresh(win::WPARAM on_show) override;
  void SetGraphicMode(bool skinned, const win::HBITMAP* bitmaps) override;
  BOOL OnCommand(win::WPARAM wparam, win::LPARAM lparam) override;
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override;

  // Empties the list and fills it from the service; false (the list stays
  // empty, and the next refresh tries again) when the request fails.
  bool Fill(KernelLink& link);
  // Every row: the first column, a tab and the second when there is one,
  // CRLF; as CF_TEXT in the system code page.
  void CopyToClipboard();
  // The link refreshes use: the main window's unless one is given.
  void set_link(KernelLink* link) { link_ = link; }
  CColorListCtrl& list() { return list_; }
  DWORD last_fill() const { return last_fill_; }

 private:
  void SizeColumns();

  CColorListCtrl list_;
  win::HBRUSH brush_ = 0;
  DWORD last_fill_ = 0;
  KernelLink* link_ = nullptr;
};

}  // namespace orvex::console
