#include "platform/ui/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/errors.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/ui/window_internal.h"

namespace win {

namespace {

struct ClipboardState {
  std::mutex mutex;
  bool open = false;
  HWND open_window = 0;
  DWORD open_thread = 0;
  HWND owner = 0;
  std::map<UINT, HGLOBAL> data;  // blocks the clipboard owns
  std::set<UINT> made;           // formats made here from another one
  // The text Qt's clipboard holds because of us; another text there means
  // another program replaced the contents.
  std::optional<std::u16string> published;
};

ClipboardState& State() {
  static auto* state = new ClipboardState;
  return *state;
}

bool IsText(UINT format) { return format == CF_TEXT || format == CF_UNICODETEXT; }

bool OpenedHere(const ClipboardState& state) {
  return state.open && state.open_thread == GetCurrentThreadId();
}

bool QtUsable() { return GetGuiThreadId() != 0 && QGuiApplication::instance() != nullptr; }

// Qt's clipboard text, read on the GUI thread; none without Qt or text.
std::optional<std::u16string> QtText(bool* usable) {
  *usable = QtUsable();
  if (!*usable) return std::nullopt;
  std::optional<std::u16string> text;
  RunOnGuiThread(
      [](void* context) {
        QString value = QGuiApplication::clipboard()->text();
        if (!value.isEmpty()) *static_cast<std::optional<std::u16string>*>(context) = ui::FromQString(value);
      },
      &text);
  return text;
}

void PublishToQt(const std::optional<std::u16string>& text) {
  if (!QtUsable()) return;
  std::optional<std::u16string> copy = text;
  RunOnGuiThread(
      [](void* context) {
        auto* value = static_cast<std::optional<std::u16string>*>(context);
        if (*value) QGuiApplication::clipboard()->setText(ui::ToQString(**value));
        else QGuiApplication::clipboard()->clear();
      },
      &copy);
}

// A block's text up to its terminator, never past the block's size.
std::u16string WideTextOf(HGLOBAL block) {
  SIZE_T size = GlobalSize(block);
  auto* chars = static_cast<const char16_t*>(GlobalLock(block));
  if (!chars) return {};
  std::size_t length = 0;
  while (length < size / 2 && chars[length]) ++length;
  std::u16string text(chars, length);
  GlobalUnlock(block);
  return text;
}

std::string AnsiTextOf(HGLOBAL block) {
  SIZE_T size = GlobalSize(block);
  auto* bytes = static_cast<const char*>(GlobalLock(block));
  if (!bytes) return {};
  std::string text(bytes, strnlen(bytes, size));
  GlobalUnlock(block);
  return text;
}

HGLOBAL BlockWith(const void* bytes, std::size_t size) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
  if (!block) return 0;
  std::memcpy(GlobalLock(block), bytes, size);
  GlobalUnlock(block);
  return block;
}

HGLOBAL WideBlock(const std::u16string& text) { return BlockWith(text.c_str(), (text.size() + 1) * sizeof(char16_t)); }
HGLOBAL AnsiBlock(const std::string& text) { return BlockWith(text.c_str(), text.size() + 1); }

std::u16string TextOf(UINT format, HGLOBAL block) {
  return format == CF_UNICODETEXT ? WideTextOf(block) : WideFromAnsi(AnsiTextOf(block));
}

void FreeAllLocked(ClipboardState& state) {
  // One block given for two formats is freed once.
  std::set<HGLOBAL> blocks;
  for (auto& [format, block] : state.data) blocks.insert(block);
  for (HGLOBAL block : blocks) GlobalFree(block);
  state.data.clear();
  state.made.clear();
}

// Drops one format's block, freeing it unless another format holds it too.
void DropLocked(ClipboardState& state, UINT format) {
  auto it = state.data.find(format);
  if (it == state.data.end()) return;
  HGLOBAL block = it->second;
  state.data.erase(it);
  state.made.erase(format);
  for (auto& [other, held] : state.data)
    if (held == block) return;
  GlobalFree(block);
}

// Takes in what another program put on Qt's clipboard since we last wrote it.
void Synchronise() {
  bool usable = false;
  std::optional<std::u16string> text = QtText(&usable);
  if (!usable) return;
  ClipboardState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (text == state.published) return;
  FreeAllLocked(state);
  state.owner = 0;
  state.published = text;
  if (text) {
    if (HGLOBAL block = WideBlock(*text)) state.data[CF_UNICODETEXT] = block;
  }
}

// The other text format a requested one can be made from.
UINT SourceFor(UINT format) { return format == CF_TEXT ? CF_UNICODETEXT : format == CF_UNICODETEXT ? CF_TEXT : 0; }

}  // namespace

BOOL OpenClipboard(HWND owner) {
  ClipboardState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.open) {
    if (state.open_window == owner && state.open_thread == GetCurrentThreadId()) return TRUE;
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  state.open = true;
  state.open_window = owner;
  state.open_thread = GetCurrentThreadId();
  return TRUE;
}

BOOL CloseClipboard() {
  ClipboardState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!OpenedHere(state)) {
    SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return FALSE;
  }
  state.open = false;
  state.open_window = 0;
  state.open_thread = 0;
  return TRUE;
}

BOOL EmptyClipboard() {
  ClipboardState& state = State();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!OpenedHere(state)) {
      SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
      return FALSE;
    }
    FreeAllLocked(state);
    state.owner = state.open_window;
    state.published.reset();
  }
  PublishToQt(std::nullopt);
  return TRUE;
}

HANDLE SetClipboardData(UINT format, HANDLE memory) {
  ClipboardState& state = State();
  std::optional<std::u16string> text;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!OpenedHere(state)) {
      SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
      return 0;
    }
    if (memory == 0 || format == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    if (GlobalFlags(memory) & GMEM_INVALID_HANDLE) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    auto it = state.data.find(format);
    if (it == state.data.end() || it->second != memory) {
      DropLocked(state, format);
      state.data[format] = memory;
    }
    state.made.erase(format);
    if (IsText(format)) {
      // A text made earlier from the other format no longer matches.
      UINT other = SourceFor(format);
      if (state.made.count(other)) DropLocked(state, other);
      text = TextOf(format, memory);
      if (text->empty()) text.reset();
      state.published = text;
    }
  }
  if (IsText(format)) PublishToQt(text);
  return memory;
}

HANDLE GetClipboardData(UINT format) {
  ClipboardState& state = State();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!OpenedHere(state)) {
      SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
      return 0;
    }
  }
  Synchronise();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto it = state.data.find(format);
  if (it != state.data.end()) return it->second;
  auto source = state.data.find(SourceFor(format));
  if (source == state.data.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  HGLOBAL made = format == CF_TEXT ? AnsiBlock(AnsiFromWide(WideTextOf(source->second)))
                                   : WideBlock(WideFromAnsi(AnsiTextOf(source->second)));
  if (!made) return 0;
  state.data[format] = made;
  state.made.insert(format);
  return made;
}

BOOL IsClipboardFormatAvailable(UINT format) {
  Synchronise();
  ClipboardState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.data.count(format)) return TRUE;
  UINT source = SourceFor(format);
  return source && state.data.count(source) ? TRUE : FALSE;
}

int CountClipboardFormats() {
  Synchronise();
  ClipboardState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  int count = static_cast<int>(state.data.size());
  for (UINT format : {CF_TEXT, CF_UNICODETEXT})
    if (!state.data.count(format) && state.data.count(SourceFor(format))) ++count;
  return count;
}

HWND GetClipboardOwner() {
  ClipboardState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.owner;
}

HWND GetOpenClipboardWindow() {
  ClipboardState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.open ? state.open_window : 0;
}

}  // namespace win
