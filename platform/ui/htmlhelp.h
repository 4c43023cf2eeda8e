// HtmlHelpW without a compiled-help viewer of its own: the program named by
// the environment variable ORVEX_HELP_VIEWER is started (directly, never
// through a shell) with the help file and what to show as plain arguments:
//
//   viewer FILE                 the contents, index or search (or a topic-less HH_DISPLAY_TOPIC)
//   viewer FILE TOPIC           HH_DISPLAY_TOPIC, or any command on "FILE::/TOPIC"
//   viewer FILE [TOPIC] ID      HH_HELP_CONTEXT with the context number in decimal
//   viewer FILE -k KEYWORDS     HH_KEYWORD_LOOKUP ("a;b" as given)
//
// FILE is the Linux path of the help file: "ms-its:" and ">window" are taken
// off, and a name without a folder that is not in the current folder is
// looked for in the program's folder. Without the variable, or when the
// viewer cannot be started, the call fails and answers 0 as HtmlHelpW does.
// HH_CLOSE_ALL ends the viewers that are still running.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/winuser.h"

namespace win {

constexpr UINT HH_DISPLAY_TOPIC = 0x0000;
constexpr UINT HH_HELP_FINDER = 0x0000;
constexpr UINT HH_DISPLAY_TOC = 0x0001;
constexpr UINT HH_DISPLAY_INDEX = 0x0002;
constexpr UINT HH_DISPLAY_SEARCH = 0x0003;
constexpr UINT HH_KEYWORD_LOOKUP = 0x000D;
constexpr UINT HH_HELP_CONTEXT = 0x000F;
constexpr UINT HH_CLOSE_ALL = 0x0012;

// HH_KEYWORD_LOOKUP's request; stays inside the process.
struct HH_AKLINK {
  int cbStruct;
  BOOL fReserved;
  LPCWSTR pszKeywords;
  LPCWSTR pszUrl;
  LPCWSTR pszMsgText;
  LPCWSTR pszMsgTitle;
  LPCWSTR pszWindow;
  BOOL fIndexOnFail;
};

// The display commands answer the help window (the layer's stand-in for
// the viewer), HH_CLOSE_ALL and failures 0.
HWND HtmlHelpW(HWND caller, LPCWSTR file, UINT command, DWORD_PTR data);

// Ours: what a call asked for, for tests of the callers.
struct HtmlHelpCall {
  HWND caller = 0;
  std::u16string file;      // as given
  UINT command = 0;
  DWORD_PTR data = 0;
  std::u16string topic;     // from the data or "::/"
  std::u16string keywords;  // HH_KEYWORD_LOOKUP
  std::vector<std::string> arguments;  // the viewer's after its name (none for HH_CLOSE_ALL)
};
// Called for each HtmlHelpW before the viewer starts; null removes it.
void SetHtmlHelpRecorder(std::function<void(const HtmlHelpCall&)> recorder);

}  // namespace win
