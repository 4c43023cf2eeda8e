// The module object of the control centre's UI plug-ins (and of its own
// built-in task module): the UI codes, the panel description the module
// panel shows, and task documents for the scheduler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/module_object.h"
#include "common/xml_tree.h"
#include "platform/wintypes.h"

namespace orvex {

using win::HWND;
using win::WCHAR;

// UI codes; private codes lie above 0x3FFFF and below 0x4FFFF.
constexpr bool IsUiCode(DWORD code) { return code > 0x1FFFF && code < 0x2FFFF; }
constexpr bool IsPrivateCode(DWORD code) { return code > 0x3FFFF && code < 0x4FFFF; }
constexpr DWORD UI_QUERY = 0x20000;                  // res = 1
constexpr DWORD UI_INIT = 0x20001;                   // in = the host callback itself
constexpr DWORD UI_RELEASE = 0x20002;
constexpr DWORD UI_SET_WINDOWS = 0x20003;            // in {panel window, main window}
constexpr DWORD UI_GET_PANEL_DESCRIPTION = 0x20004;  // out PanelDescription
constexpr DWORD UI_BUTTON = 0x20006;                 // in {u32 button}; res
constexpr DWORD UI_EDIT_TASK_PARAMS = 0x20007;       // in EditTaskInput then the document; res
constexpr DWORD UI_STATUS_CHANGED = 0x20008;
constexpr DWORD UI_QUERY_CLOSE = 0x20009;            // in {u32}; res
constexpr DWORD UI_HELP = 0x2000A;                   // in {u32 context} or nothing

// The host code with which a UI module asks its host to open its help:
// {u32 12, u32 context, u32 12, the help file's name and terminator}.
constexpr DWORD UI_HOST_HELP = 24;
constexpr int kHelpFileChars = 259;

constexpr int kPanelButtons = 4;
constexpr int kPanelTextChars = 64;
constexpr int kPanelImages = 20;  // 4 buttons or actions x 5 states

// The images, icons and styles of a panel, the same in the description and
// in the source record it is made from.
struct PanelArt {
  std::uint32_t button_images[kPanelImages];
  std::uint32_t button_images2[kPanelImages];
  std::uint32_t action_images[kPanelImages];
  std::uint32_t action_images2[kPanelImages];
  std::uint32_t tree_icons[3];
  std::uint32_t button_styles[kPanelButtons];
  std::uint32_t action_styles[kPanelButtons];
};
static_assert(sizeof(PanelArt) == 91 * 4);

// What the module panel shows of a module (exchanged with the control
// centre: little-endian, UTF-16, the module handle 32 bits).
struct PanelDescription {
  WCHAR captions[kPanelButtons][kPanelTextChars];
  std::uint32_t button_flags[kPanelButtons];  // bit 0 hidden, bit 1 unlock first, bit 2 disabled
  std::uint32_t panel_flags;  // bit 0 no switch, bit 1 unlock before switching, bit 3 confirm off
  std::uint32_t panel_word2;
  WCHAR second_texts[kPanelButtons][kPanelTextChars];
  std::uint32_t module;  // the module holding the images below
  PanelArt art;
};
static_assert(sizeof(PanelDescription) == 1416);
static_assert(offsetof(PanelDescription, button_flags) == 512);
static_assert(offsetof(PanelDescription, panel_flags) == 528);
static_assert(offsetof(PanelDescription, panel_word2) == 532);
static_assert(offsetof(PanelDescription, second_texts) == 536);
static_assert(offsetof(PanelDescription, module) == 1048);
static_assert(offsetof(PanelDescription, art.button_images) == 1052);
static_assert(offsetof(PanelDescription, art.button_images2) == 1132);
static_assert(offsetof(PanelDescription, art.action_images) == 1212);
static_assert(offsetof(PanelDescription, art.action_images2) == 1292);
static_assert(offsetof(PanelDescription, art.tree_icons) == 1372);
static_assert(offsetof(PanelDescription, art.button_styles) == 1384);
static_assert(offsetof(PanelDescription, art.action_styles) == 1400);

// A derived class's static description: string ids in place of texts.
struct PanelSourceRecord {
  std::uint32_t caption_ids[kPanelButtons];
  std::uint32_t button_flags[kPanelButtons];
  std::uint32_t panel_flags;
  std::uint32_t panel_word2;
  std::uint32_t second_text_ids[kPanelButtons];
  PanelArt art;
};
static_assert(sizeof(PanelSourceRecord) == 105 * 4);

// UI_EDIT_TASK_PARAMS' input head; offsets count from the input's start.
struct EditTaskInput {
  std::uint32_t size;  // 16
  std::uint32_t action;
  std::uint32_t text_offset;
  std::uint32_t text_length;  // 0: a new document
};
static_assert(sizeof(EditTaskInput) == 16);

class CUiModule : public CModuleObject {
 public:
  CUiModule(DWORD module_id, const WCHAR* help_file = nullptr,
            const PanelSourceRecord* panel_source = nullptr)
      : CModuleObject(module_id), help_file_(help_file), panel_source_(panel_source) {}

  DWORD Control(DWORD module_id, DWORD process_id, DWORD thread_id, DWORD code, const void* in,
                DWORD in_length, void* out, DWORD* out_length, DWORD* result) override;

  // The operations, in slot order from 2; each comment gives the default.
  // Stores the callback, takes the resource and module handles from the
  // class library's module state where they are not set, and makes the
  // resource handle the resource instance; 0.
  virtual DWORD Init(ModuleCallback callback);
  virtual void Release() {}
  virtual void SetWindows(HWND panel, HWND main) {
    panel_window_ = panel;
    main_window_ = main;
  }
  // Fills the zeroed description from the panel source record, or the
  // default (every button hidden, no switch) without one.
  virtual void GetPanelDescription(PanelDescription* description);
  virtual DWORD OnButton(DWORD button) {
    (void)button;
    return 0;
  }
  // Non-zero: the document was changed and goes back to the caller.
  virtual DWORD EditTaskParams(DWORD action, XmlDoc* task) {
    (void)action, (void)task;
    return 0;
  }
  virtual void OnStatusChanged() {}
  virtual DWORD QueryClose(DWORD argument) {
    (void)argument;
    return 1;
  }
  // Asks the host to open the help file at the context.
  virtual void ShowHelp(DWORD context);
  virtual DWORD ControlEx(DWORD process_id, DWORD thread_id, DWORD code, const void* in,
                          DWORD in_length, void* out, DWORD* out_length, DWORD* result) {
    (void)process_id, (void)thread_id, (void)code, (void)in, (void)in_length, (void)out,
        (void)out_length, (void)result;
    return kStatusNotHandled;
  }

  // A host code with the module's id (codes of 0x10000 and above reach the
  // module's kernel-side half); 12 without a host callback.
  DWORD CallHost(DWORD code, DWORD process_id, const void* in, DWORD in_length, void* out,
                 DWORD* out_length, DWORD* result) const {
    if (!host_callback_) return kStatusTransportFailed;
    return host_callback_(module_id_, process_id, 0, code, in, in_length, out, out_length, result);
  }

  HWND main_window() const { return main_window_; }
  HWND panel_window() const { return panel_window_; }

 protected:
  HWND main_window_ = 0;
  HWND panel_window_ = 0;
  const WCHAR* help_file_;
  const PanelSourceRecord* panel_source_;

 private:
  DWORD EditTask(const void* in, DWORD in_length, void* out, DWORD* out_length, DWORD* result);
};

}  // namespace orvex
