/*
 * Turns numbered codes with raw buffers into calls of a module's virtual operations, checking
 * buffer sizes for the public codes before an operation sees them. Initialisation stores the host
 * callback, through which the module later reaches its host; until then a help request does
 * nothing. Task editing parses or creates a document, lends it to the module and writes it back
 * only when the module reports a change.
 */
#include "common/ui/ui_module.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/message_doc.h"
#include "common/resource_chain.h"
#include "platform/text.h"
#include "platform/ui/afx.h"

namespace orvex {

DWORD CUiModule::Control(DWORD module_id, DWORD process_id, DWORD thread_id, DWORD code,
                         const void* in, DWORD in_length, void* out, DWORD* out_length,
                         DWORD* result) {
  // The code range is tested before the module id, so a foreign code yields "not handled" even
  // with a wrong id. Private codes pass on with their buffers unchecked, leaving that to
  // ControlEx.
  if (!IsUiCode(code) && !IsPrivateCode(code)) return kStatusNotHandled;
  if (module_id != module_id_) return kStatusWrongModule;
  if (IsPrivateCode(code))
    return ControlEx(process_id, thread_id, code, in, in_length, out, out_length, result);

  auto has_input = [&](DWORD n) { return in && in_length >= n; };
  switch (code) {
    case UI_QUERY:
      if (!result) return kStatusBadArgument;
      *result = 1;
      return kStatusOk;
    case UI_INIT:
      // The input pointer is the host callback itself.
      if (!has_input(sizeof(ModuleCallback))) return kStatusBadArgument;
      // The pointer's value is the function address and is not read through; the length only has
      // to cover a pointer.
      return Init(reinterpret_cast<ModuleCallback>(const_cast<void*>(in)));
    case UI_RELEASE:
      Release();
      return kStatusOk;
    case UI_STATUS_CHANGED:
      OnStatusChanged();
      return kStatusOk;
    case UI_SET_WINDOWS:
      if (!has_input(8)) return kStatusBadArgument;
      SetWindows(InputWord(in, 0), InputWord(in, 1));
      return kStatusOk;
    case UI_GET_PANEL_DESCRIPTION: {
      // The length is read as the buffer's capacity and is not updated on success.
      if (!out || !out_length || *out_length < sizeof(PanelDescription)) return kStatusBufferTooSmall;
      PanelDescription description{};
      GetPanelDescription(&description);
      std::memcpy(out, &description, sizeof(description));
      return kStatusOk;
    }
    case UI_BUTTON:
    case UI_QUERY_CLOSE:
      if (!has_input(4) || !result) return kStatusBadArgument;
      *result = code == UI_BUTTON ? OnButton(InputWord(in, 0)) : QueryClose(InputWord(in, 0));
      return kStatusOk;
    case UI_EDIT_TASK_PARAMS:
      if (!has_input(sizeof(EditTaskInput)) || !result) return kStatusBadArgument;
      return EditTask(in, in_length, out, out_length, result);
    case UI_HELP:
      // Without a context in the input, the module id serves as one.
      ShowHelp(has_input(4) ? InputWord(in, 0) : module_id_);
      return kStatusOk;
    default:
      return kStatusNotHandled;
  }
}

// The task document at the input's offset (or a new one for the action)
// goes to the module; a changed one is written into the output.
DWORD CUiModule::EditTask(const void* in, DWORD in_length, void* out, DWORD* out_length,
                          DWORD* result) {
  *result = 0;
  EditTaskInput head;
  // Copied out because the raw input may not be aligned for the structure.
  std::memcpy(&head, in, sizeof(head));
  XmlDoc* task;
  if (head.text_length == 0) {
    task = TaskDocCreate(module_id_, head.action, u"", nullptr);
    if (!task) return kStatusOutOfMemory;
  } else {
    // The range is checked before the parser gets a pointer into the input.
    if (!InputHolds(in_length, head.text_offset, head.text_length)) return kStatusBadArgument;
    std::uint32_t doc_module = 0, doc_action = 0;
    task = TaskDocParse(static_cast<const char*>(in) + head.text_offset,
                        static_cast<std::int32_t>(head.text_length), &doc_module, &doc_action, nullptr);
    // A text that is not a task document leaves nothing to edit.
    if (!task) return kStatusOk;
  }
  DWORD status = kStatusOk;
  // The result becomes 1 only when the module reports a change and the writer returns 0. Code 2
  // with a length pointer becomes a status and keeps the size as it stands; other outcomes set the
  // size to 0 under an OK status.
  if (EditTaskParams(head.action, task)) {
    DWORD no_room = 0;
    DWORD* size = out_length ? out_length : &no_room;
    const int written = XmlDocWrite(task, nullptr, static_cast<char*>(out), size);
    if (written == 0)
      *result = 1;
    else if (written == 2 && out_length)
      status = kStatusBufferTooSmall;
    else
      *size = 0;
  }
  // The document is freed here on every path that reaches the module, so an EditTaskParams
  // override must neither free nor keep it.
  XmlDocFree(task);
  return status;
}

DWORD CUiModule::Init(ModuleCallback callback) {
  host_callback_ = callback;
  // Handles that are already set are kept, so a derived class can choose its own beforehand.
  if (!resource_instance_) resource_instance_ = afx::AfxGetResourceHandle();
  if (!module_instance_) module_instance_ = afx::AfxGetInstanceHandle();
  SetResourceInstance(resource_instance_);
  return kStatusOk;
}

void CUiModule::GetPanelDescription(PanelDescription* description) {
  *description = PanelDescription{};
  const PanelSourceRecord* source = panel_source_;
  if (!source) {
    // Flag 1 hides a button; returning here leaves texts, module handle and art zero.
    for (std::uint32_t& flags : description->button_flags) flags = 1;
    description->panel_flags = 1;
    return;
  }
  for (int i = 0; i < kPanelButtons; ++i) {
    LoadResourceString(resource_instance_, static_cast<int>(source->caption_ids[i]),
                       description->captions[i], kPanelTextChars);
    LoadResourceString(resource_instance_, static_cast<int>(source->second_text_ids[i]),
                       description->second_texts[i], kPanelTextChars);
  }
  std::memcpy(description->button_flags, source->button_flags, sizeof(source->button_flags));
  description->panel_flags = source->panel_flags;
  description->panel_word2 = source->panel_word2;
  description->module = module_instance_;
  description->art = source->art;
}

void CUiModule::ShowHelp(DWORD context) {
  if (!host_callback_ || !help_file_) return;
  const int name_chars = std::min(win::lstrlenW(help_file_), kHelpFileChars);
  // Zero filling supplies the terminator: an 8-character name takes 12 + 9 * 2 = 30 bytes. The
  // buffer is gone when this returns, so the host must copy what it wants to keep.
  std::vector<std::uint8_t> in(12 + (name_chars + 1) * sizeof(WCHAR), 0);
  const DWORD head[3] = {12, context, 12};
  std::memcpy(in.data(), head, sizeof(head));
  std::memcpy(in.data() + 12, help_file_, name_chars * sizeof(WCHAR));
  host_callback_(module_id_, 0, 0, UI_HOST_HELP, in.data(), static_cast<DWORD>(in.size()), nullptr,
                 nullptr, nullptr);
}

}  // namespace orvex
