#include "scanner/engine/pipeline.h"

#include <cstring>

#include "common/strings.h"
#include "platform/text.h"
#include "scanner/engine/actions.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/result_list.h"
#include "scanner/engine/sample_submit.h"
#include "scanner/engine/session.h"

namespace orvex {
namespace {

using win::WCHAR;

// Container bits of the object kinds, by kind number.
constexpr std::uint32_t kKindContainerBits[8] = {0, 0, 0x4, 0x2, 0x1, 0x10, 0x8, 0};

std::size_t Length(const WCHAR* text) {
  std::size_t n = 0;
  if (text != nullptr) {
    while (text[n] != 0) ++n;
  }
  return n;
}

ScanSession* SessionOf(const ObjectRecord* object) { return SessionFromToken(object->session); }

int TargetIndexOfKind(std::int32_t kind) { return kind >= 0 && kind < kScanTargetCount ? kind : kTargetFile; }

std::uint32_t UiCall(ScanSession* session, std::uint32_t command, ObjectRecord* object, std::uintptr_t argument) {
  if (session == nullptr || session->ui_callback == nullptr) return 0;
  return session->ui_callback(session->ui_context, command, object, argument);
}

// Guest texts a call of ScanObject makes for its record; released when the
// call ends, since the result list keeps its own copies.
class CallTexts {
 public:
  explicit CallTexts(ObjectRecord* object) : object_(object) {}
  ~CallTexts() {
    if (infection_ != 0) {
      if (object_->infection == infection_) object_->infection = 0;
      FreeGuestBlock(infection_);
    }
    if (type_text_ != 0) {
      if (object_->container_type_text == type_text_) object_->container_type_text = 0;
      if (object_->container_name == type_text_) object_->container_name = 0;
      FreeGuestBlock(type_text_);
    }
  }
  CallTexts(const CallTexts&) = delete;
  CallTexts& operator=(const CallTexts&) = delete;

  GuestAddress SetInfection(const WCHAR* text) { return Replace(&infection_, text); }
  GuestAddress SetTypeText(const WCHAR* text) { return Replace(&type_text_, text); }

 private:
  GuestAddress Replace(GuestAddress* slot, const WCHAR* text) {
    const GuestAddress fresh = NewGuestText(text);
    if (*slot != 0) {
      if (object_->infection == *slot) object_->infection = fresh;
      if (object_->container_type_text == *slot) object_->container_type_text = fresh;
      if (object_->container_name == *slot) object_->container_name = fresh;
      FreeGuestBlock(*slot);
    }
    *slot = fresh;
    return fresh;
  }

  ObjectRecord* object_;
  GuestAddress infection_ = 0;
  GuestAddress type_text_ = 0;
};

bool ContainsColon(const WCHAR* text) {
  for (; text != nullptr && *text != 0; ++text) {
    if (*text == u':') return true;
  }
  return false;
}

bool StartsWithNoCase(const WCHAR* text, const WCHAR* prefix) {
  for (; *prefix != 0; ++prefix, ++text) {
    if (*text == 0 || win::CharToUpper(*text) != win::CharToUpper(*prefix)) return false;
  }
  return true;
}

void AppendBounded(WCHAR* text, const WCHAR* part, std::size_t capacity) {
  std::size_t used = Length(text);
  for (; *part != 0 && used + 1 < capacity; ++part) text[used++] = *part;
  text[used] = 0;
}

// "%ARCH_TYPE=" with the first four characters of the container name, and
// "%PACKER_NAME=" for a "#rtp:" name, within 300 characters.
void PseudoTypeText(const WCHAR* container_name, WCHAR* text) {
  text[0] = 0;
  WCHAR head[5] = {0};
  for (int i = 0; i < 4 && container_name[i] != 0; ++i) head[i] = container_name[i];
  AppendBounded(text, u"%ARCH_TYPE=\"", kDecoratedNameChars);
  AppendBounded(text, head, kDecoratedNameChars);
  AppendBounded(text, u"\"", kDecoratedNameChars);
  if (StartsWithNoCase(container_name, u"#rtp:")) {
    AppendBounded(text, u"%PACKER_NAME=\"", kDecoratedNameChars);
    AppendBounded(text, container_name + 5, kDecoratedNameChars);
    AppendBounded(text, u"\"", kDecoratedNameChars);
  }
}

// The entry that stands for a container kind that is not scanned.
void ReportPseudoEntry(ObjectRecord* container, bool packer) {
  ObjectRecord* entry = NewObjectRecord();
  if (entry == nullptr) return;
  const GuestAddress name = NewGuestText(packer ? u":.RTP" : u"");
  entry->session = container->session;
  entry->parent = GuestAddressOf(container);
  entry->result_index = -1;
  entry->display_name = name;
  entry->kind = container->kind;
  entry->depth = container->depth + 1;
  entry->target_number = container->target_number;
  ReportObjectAs(entry, kReportPseudoEntry, 0, 0);
  FreeGuestBlock(name);
  FreeObjectRecord(entry);
}

void FreeSample(ObjectRecord* object) {
  FreeGuestBlock(object->sample);
  object->sample = 0;
  object->sample_size = 0;
}

// Steps for an object the engine called a container (or that is one of its
// own kind).
void ScanAsContainer(ScanSession* session, ObjectRecord* object, std::uintptr_t argument, CallTexts& texts) {
  const ScanSettings& settings = session->settings;
  std::uint32_t type_bits;
  if ((object->options & kObjectOwnContainer) != 0) {
    type_bits = object->kind == kKindUnknown ? kKindContainerBits[kKindArchive]
                                             : kKindContainerBits[TargetIndexOfKind(object->kind)];
  } else {
    type_bits = object->container_bits;
  }
  const std::uint32_t extra = object->container_word;
  type_bits |= extra;

  for (int i = 0; i < 8; ++i) {
    const std::uint32_t bit = kKindContainerBits[i];
    if (bit == 0 || (type_bits & bit) == 0) continue;
    object->options |= kObjectWasContainer;
    if (object->kind != kKindMemory) object->kind = i;
    WCHAR decorated[kDecoratedNameChars];
    if ((object->options & kObjectOwnContainer) == 0) {
      DecorateContainerName(i == kKindRuntimePacker ? object->packer_name : object->container_type_name, decorated,
                            kDecoratedNameChars);
      object->container_type_text = texts.SetTypeText(decorated);
    }
    if ((object->options & kObjectKeepActions) == 0) object->actions = settings.targets[i].action;

    if (settings.targets[i].enable != 0 || (extra & bit) != 0) {
      const WCHAR* type_text = GuestText(object->container_type_text);
      if (i == kKindRuntimePacker) {
        object->container_name = object->container_type_text;
      } else if ((i == kKindArchive || i == kKindSelfExtractor) && object->container_name == 0 &&
                 ContainsColon(type_text)) {
        object->container_name = object->container_type_text;
      }
      ScanContainer(object, argument);
      if ((object->state & (kStateInfected | kStateContainsInfected)) == 0) object->actions = kActionNone;
      if (i == kKindRuntimePacker && (object->state & kStateIncomplete) != 0) {
        object->options &= ~kObjectWasContainer;
      }
    } else if (settings.log_all != 0 || object->result_index >= 0) {
      WCHAR container_name[kDecoratedNameChars];
      container_name[0] = 0;
      if ((object->options & kObjectOwnContainer) == 0) {
        DecorateContainerName(bit == 0x1 ? object->packer_name : object->container_type_name, container_name,
                              kDecoratedNameChars);
      } else if (const WCHAR* given = GuestText(object->container_name)) {
        AppendBounded(container_name, given, kDecoratedNameChars);
      }
      if (container_name[0] != 0) {
        WCHAR type_text[kDecoratedNameChars];
        PseudoTypeText(container_name, type_text);
        object->container_type_text = texts.SetTypeText(type_text);
      }
      ReportPseudoEntry(object, bit == 0x1);
      if ((object->counted & 0x1) == 0) {
        session->counters[1]++;
        object->counted |= 0x1;
      }
    }
  }
}

}  // namespace

int ReportObjectAs(ObjectRecord* object, std::uint32_t type, std::uint32_t code, std::uint32_t value) {
  ScanSession* session = SessionOf(object);
  object->report_type = type;
  object->report_code = code;
  object->report_value = value;
  if (session == nullptr || session->report_callback == nullptr) return -1;
  return session->report_callback(session->report_context, object);
}

void ReportArchiveError(ObjectRecord* object, std::uint32_t error) { ReportObjectAs(object, kReportError, 1, error); }

void ScanTarget(ObjectRecord* root, ResultList* list, std::uintptr_t argument) {
  AttachResultList(root, list);
  ScanObject(root, argument);
  FinishResultList(list);
}

void ScanObject(ObjectRecord* object, std::uintptr_t argument) {
  ScanSession* session = SessionOf(object);
  if (session == nullptr) return;
  const ScanSettings& settings = session->settings;
  CallTexts texts(object);

  object->report_type = 0;
  object->state = 0;
  object->level = 0;
  if (object->kind != kKindUnknown && (object->options & kObjectKeepActions) == 0) {
    object->actions = settings.targets[TargetIndexOfKind(object->kind)].action;
  }
  if ((object->options & kObjectExtensionGiven) == 0) {
    const WCHAR* source = GuestText(object->kind == kKindMemory ? object->path : object->display_name);
    const WCHAR* extension = FindExtension(source != nullptr ? source : u"");
    std::size_t n = 0;
    for (; n < kObjectExtensionChars && extension[n] != 0; ++n) object->extension[n] = win::CharToUpper(extension[n]);
    object->extension[n] = 0;
  }
  if ((object->options & kObjectSkipFilter) == 0) {
    const bool skip = object->kind == kKindMemory ? !IsEngineDefaultExtension(session, object->extension)
                                                  : IsExtensionFiltered(session, object->extension);
    if (skip) return;
  }

  const std::uint32_t detection = EngineScanObject(object, 0);
  bool to_finish = false;
  if (detection != 0) {
    if (object->kind == kKindUnknown) {
      object->kind = kKindFile;
      if ((object->options & kObjectKeepActions) == 0) object->actions = settings.targets[kTargetFile].action;
    }
    if ((object->counted & 0x2) == 0 && (object->options & kObjectOwnContainer) == 0) {
      session->counters[0]++;
      object->counted |= 0x2;
    }
    object->state |= kStateDetection;
    WCHAR infection[kInfectionTextChars + 1];
    FormatInfectionText(session, object, infection, kInfectionTextChars + 1, nullptr);
    object->infection = texts.SetInfection(infection);
    const int index = ReportObjectAs(object, kReportDetection, 0, 0);
    object->result_index = index;
    UiCall(session, kUiAlarm, object, argument);
    if (object->kind == kKindMemory && object->memory_flag == 1) ReportObjectAs(object, kReportActionResult, 20, 0);
    if ((session->latest.flags & 0x8) != 0) session->outcome_flags |= kOutcomeEngineFlag;
  } else if ((object->state & kStateEngineFault) != 0) {
    ReportObjectAs(object, kReportError, 5, 0);
    session->outcome_flags |= kOutcomeEngineFault;
    to_finish = true;
  } else if ((session->latest.byte2 & 0x1) != 0) {
    ReportObjectAs(object, kReportError, 3, session->last_open);
    session->outcome_flags |= kOutcomeNotReadable;
    to_finish = true;
  } else if (session->latest.container == 0 && (object->options & kObjectOwnContainer) == 0) {
    object->actions = kActionNone;
    if (settings.log_all != 0 || (object->result_index >= 0 && object->kind != kKindMemory)) {
      if (object->kind == kKindUnknown) object->kind = kKindFile;
      ReportObjectAs(object, kReportClean, 0, 0);
    }
  } else {
    ScanAsContainer(session, object, argument, texts);
  }

  if (!to_finish) {
    if (object->sample != 0) {
      ObjectRecord* parent = ObjectAt(object->parent);
      if (parent != nullptr && (parent->kind == kKindRuntimePacker || parent->kind == kKindSelfExtractor)) {
        if (parent->sample == 0) {
          parent->sample = object->sample;
          parent->sample_size = object->sample_size;
        } else {
          FreeGuestBlock(object->sample);
        }
        object->sample = 0;
        object->sample_size = 0;
      }
    }
    if (session->acting != 0 && (object->state & (kStateInfected | kStateContainsInfected)) != 0 &&
        !(object->kind == kKindMemory && object->parent != 0)) {
      object->options &= ~kObjectWasContainer;
      ProcessObjectActions(argument, object);
    }
    if ((object->counted & 0x1) == 0 && (object->options & kObjectWasContainer) == 0) {
      session->counters[1]++;
      object->counted |= 0x1;
    }
    if (object->sample != 0) {
      object->allowed_actions |= kActionSubmit;
      object->actions |= kActionSubmit;
      SubmitSample(object, argument);
    }
  }
  if ((object->options & kObjectKeepSample) == 0) FreeSample(object);
}

void ScanContainer(ObjectRecord* object, std::uintptr_t argument) {
  ScanSession* session = SessionOf(object);
  if (session == nullptr) return;
  if (object->depth > kMaxContainerDepth) {
    object->state |= kStateIncomplete;
    ReportObjectAs(object, kReportError, 4, 0);
    return;
  }
  AcquireArchiveModule(session);
  // A fault anywhere below ends this container's scan quietly; what was
  // reported stays reported.
  try {
    ScanContainerEntries(object, argument);
  } catch (...) {
  }
  ReleaseArchiveModule(session);
}

void ScanContainerEntries(ObjectRecord* object, std::uintptr_t argument) {
  (void)argument;
  ScanSession* session = SessionOf(object);
  // Entries are reached only through the archive module; without a loaded
  // and accepted module a container is not opened.
  if (session == nullptr || session->archive == nullptr) return;
}

const WCHAR* FindExtension(const WCHAR* path) {
  const WCHAR* dot = nullptr;
  const WCHAR* p = path;
  for (; *p != 0; ++p) {
    if (*p == u'\\') dot = nullptr;
    else if (*p == u'.') dot = p;
  }
  return dot != nullptr ? dot + 1 : p;
}

bool MatchExtensionPattern(const WCHAR* extension, const WCHAR* pattern) {
  if (pattern[0] == u'*') return true;
  std::size_t i = 0;
  for (; extension[i] != 0 && pattern[i] != 0; ++i) {
    if (pattern[i] == u'*') return true;
    if (pattern[i] == u'?') continue;
    if (pattern[i] != win::CharToUpper(extension[i])) return false;
  }
  // A "*" right after the shorter extension still matches its empty rest.
  if (extension[i] == 0 && pattern[i] == u'*') return true;
  return extension[i] == 0 && pattern[i] == 0;
}

bool IsExtensionFiltered(const ScanSession* session, const WCHAR* extension) {
  const ExtensionFilter& filter = session->filter;
  bool any = false;
  for (std::uint32_t i = 0; i < filter.count && !any; ++i) {
    any = MatchExtensionPattern(extension, filter.entries[i].text);
  }
  return filter.all_files != 0 ? any : !any;
}

bool IsEngineDefaultExtension(ScanSession* session, const WCHAR* extension) {
  DefaultExtensionTable table{};
  if (QueryDefaultExtensions(session, &table) == 0) return false;
  bool found = false;
  for (std::uint32_t i = 0; i < table.count && !found; ++i) {
    if (table.entries[i].groups != 1) continue;
    WCHAR pattern[kObjectExtensionChars + 2];
    char ansi[sizeof table.entries[i].extension + 1];
    std::memcpy(ansi, table.entries[i].extension, sizeof table.entries[i].extension);
    ansi[sizeof table.entries[i].extension] = 0;
    AnsiToWide(ansi, pattern, kObjectExtensionChars + 1);
    for (WCHAR* c = pattern; *c != 0; ++c) *c = win::CharToUpper(*c);
    found = MatchExtensionPattern(extension, pattern);
  }
  FreeDefaultExtensionTable(&table);
  return found;
}

int LocateAndFilterExtension(const ScanSession* session, const WCHAR* name) {
  return IsExtensionFiltered(session, FindExtension(name)) ? 0 : 1;
}

int IsMailBodyPart(const char* name) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (name == nullptr || std::strlen(name) != 11) return 0;
  if (lower(name[0]) != 'p' || lower(name[1]) != 'a' || lower(name[2]) != 'r' || lower(name[3]) != 't') return 0;
  for (int i = 4; i < 7; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
  }
  if (name[7] != '.') return 0;
  char tail[4] = {lower(name[8]), lower(name[9]), lower(name[10]), 0};
  if (std::strcmp(tail, "txt") == 0) return 1;
  if (std::strcmp(tail, "htm") == 0) return 3;
  return 0;
}

void DecorateContainerName(const char* engine_name, WCHAR* text, int capacity) {
  if (capacity <= 0) return;
  text[0] = 0;
  char name[kObjectEngineTextSize + 1];
  std::size_t n = 0;
  for (; n < kObjectEngineTextSize && engine_name[n] != 0; ++n) name[n] = engine_name[n];
  name[n] = 0;
  if (name[0] != '#' || n < 2) return;
  WCHAR wide[kObjectEngineTextSize + 1];
  AnsiToWide(n > 3 ? name + 3 : "", wide, kObjectEngineTextSize + 1);
  const std::size_t limit = static_cast<std::size_t>(capacity);
  if (name[1] == 'A' || name[1] == 'M' || name[1] == 'S') {
    text[0] = u'#';
    text[1] = 0;
    bool lowering = true;
    std::size_t used = 1;
    for (const WCHAR* c = wide; *c != 0 && used + 1 < limit; ++c) {
      if (*c == u':') lowering = false;
      text[used++] = lowering ? win::CharToLower(*c) : *c;
    }
    text[used] = 0;
  } else if (name[1] == 'R') {
    text[0] = 0;
    AppendBounded(text, u"#rtp:", limit);
    AppendBounded(text, wide, limit);
  }
}

}  // namespace orvex
