/*
 * Scans one object and, when the engine calls it a container, everything inside it by recursion.
 * ScanObject asks the engine and reports the answer; a container goes on through ScanAsContainer
 * and ScanContainer to ScanContainerEntries, which turns each extracted entry into a record and
 * hands it back to ScanObject. Findings and the need to rebuild travel upwards as state bits,
 * samples and mail text as guest blocks that change owner. The levels share one session with its
 * counters, its last engine answer and its acting switch, so a container has to put the switch
 * back when it ends.
 */
#include "scanner/engine/pipeline.h"

#include <cstring>
#include <string>

#include "common/strings.h"
#include "platform/text.h"
#include "scanner/engine/actions.h"
#include "scanner/engine/archive_module.h"
#include "scanner/engine/archive_seam.h"
#include "scanner/engine/file_actions.h"
#include "scanner/engine/host_io.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/result_list.h"
#include "scanner/engine/sample_submit.h"
#include "scanner/engine/session.h"

namespace orvex {
namespace {

using enginecpu::GuestProtection;
using enginecpu::GuestSpace;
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

// Kinds outside the target table, kKindUnknown (-1) among them, fall back to the settings for
// files.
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
  // The record outlives this object, so a field that still names one of its texts is zeroed before
  // the text is released. A field that was given another address meanwhile is left alone.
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
  // Moves every field that shares the old text to the new one before the old block is freed. This
  // matters for an object with several container kinds, where the type text is set more than once
  // and container_name may hold the same address. When memory runs out, the new address is 0 and
  // those fields become 0 with it.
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

// The capacity includes the terminator, and `text` must already be terminated. With "ab" in a
// buffer of 5, two more characters fit; the rest of the part is dropped.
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
  // "#rtp:ABC" ends up as %ARCH_TYPE="#rtp"%PACKER_NAME="ABC".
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
  // The name is released separately, since FreeObjectRecord does not release it with the record.
  FreeGuestBlock(name);
  FreeObjectRecord(entry);
}

void FreeSample(ObjectRecord* object) {
  FreeGuestBlock(object->sample);
  // Zeroed so that a later cleanup, such as the one in EntryTexts, does not release the same block
  // again.
  object->sample = 0;
  object->sample_size = 0;
}

// Steps for an object the engine called a container (or that is one of its
// own kind).
void ScanAsContainer(ScanSession* session, ObjectRecord* object, std::uintptr_t argument, CallTexts& texts) {
  const ScanSettings& settings = session->settings;
  std::uint32_t type_bits;
  // An object marked as its own container gets its bits from its kind, an unknown kind counting as
  // an archive (0x4). For others the engine's answer in container_bits decides.
  if ((object->options & kObjectOwnContainer) != 0) {
    type_bits = object->kind == kKindUnknown ? kKindContainerBits[kKindArchive]
                                             : kKindContainerBits[TargetIndexOfKind(object->kind)];
  } else {
    type_bits = object->container_bits;
  }
  // These bits join the type and also open the container when the settings for that kind are
  // switched off.
  const std::uint32_t extra = object->container_word;
  type_bits |= extra;

  // One object can be several kinds of container, and each is handled in turn by kind number, not
  // by bit value. With type_bits 0x5 the archive (kind 2, bit 0x4) comes first and the runtime
  // packer (kind 4, bit 0x1) after it.
  for (int i = 0; i < 8; ++i) {
    const std::uint32_t bit = kKindContainerBits[i];
    if (bit == 0 || (type_bits & bit) == 0) continue;
    object->options |= kObjectWasContainer;
    // A memory object stays one: ScanContainerEntries and the action step of ScanObject still test
    // for that kind afterwards.
    if (object->kind != kKindMemory) object->kind = i;
    WCHAR decorated[kDecoratedNameChars];
    if ((object->options & kObjectOwnContainer) == 0) {
      DecorateContainerName(i == kKindRuntimePacker ? object->packer_name : object->container_type_name, decorated,
                            kDecoratedNameChars);
      object->container_type_text = texts.SetTypeText(decorated);
    }
    if ((object->options & kObjectKeepActions) == 0) object->actions = settings.targets[i].action;

    // What happens inside ScanContainer comes back through object->state, which the two tests
    // after the call read.
    if (settings.targets[i].enable != 0 || (extra & bit) != 0) {
      const WCHAR* type_text = GuestText(object->container_type_text);
      // ArchiveOpen is given container_name. A runtime packer is opened under its decorated name
      // in any case; an archive or self-extractor only when it has no name yet and the type text
      // contains a colon.
      if (i == kKindRuntimePacker) {
        object->container_name = object->container_type_text;
      } else if ((i == kKindArchive || i == kKindSelfExtractor) && object->container_name == 0 &&
                 ContainsColon(type_text)) {
        object->container_name = object->container_type_text;
      }
      ScanContainer(object, argument);
      // With nothing infected in it, the container has no action to carry out.
      if ((object->state & (kStateInfected | kStateContainsInfected)) == 0) object->actions = kActionNone;
      // A packed file that could not be unpacked completely loses the container mark, so
      // ScanObject counts it as a scanned object of its own.
      if (i == kKindRuntimePacker && (object->state & kStateIncomplete) != 0) {
        object->options &= ~kObjectWasContainer;
      }
    } else {
      // A kind that is not scanned inside still counts as scanned, however
      // much is logged.
      if ((object->counted & 0x1) == 0) {
        session->counters[1]++;
        object->counted |= 0x1;
      }
      if (settings.log_all == 0 && object->result_index < 0) continue;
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
    }
  }
}

}  // namespace

// The report travels inside the record: the three fields are overwritten by each call, and the
// callback reads them from there. The callback's answer is returned, which ScanObject keeps as
// result_index after a detection; -1 means that there is no session or no callback.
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

// Works in a fixed order: reset, extension filter, engine, report or descent into the container,
// then sample, actions and counting. An object stopped by the filter leaves with state 0 and
// without a report. A token that no longer leads to a session ends the call before anything is
// touched.
void ScanObject(ObjectRecord* object, std::uintptr_t argument) {
  ScanSession* session = SessionOf(object);
  if (session == nullptr) return;
  const ScanSettings& settings = session->settings;
  CallTexts texts(object);

  object->report_type = 0;
  // `counted`, `options` and `result_index` are deliberately not reset here: they carry over from
  // the caller or an earlier scan, and `counted` keeps the same record from being counted twice.
  object->state = 0;
  object->level = 0;
  // For an unknown kind the actions are chosen later, once the engine's answer has settled what
  // the object is.
  if (object->kind != kKindUnknown && (object->options & kObjectKeepActions) == 0) {
    object->actions = settings.targets[TargetIndexOfKind(object->kind)].action;
  }
  // Entries of a container bring their extension with them. Looking it up again would lose the one
  // a ":.RTP" entry takes over from its container.
  if ((object->options & kObjectExtensionGiven) == 0) {
    const WCHAR* source = GuestText(object->kind == kKindMemory ? object->path : object->display_name);
    const WCHAR* extension = FindExtension(source != nullptr ? source : u"");
    std::size_t n = 0;
    // At most 10 characters are kept, as the field has 11 units with the terminator; a longer
    // extension is cut.
    for (; n < kObjectExtensionChars && extension[n] != 0; ++n) object->extension[n] = win::CharToUpper(extension[n]);
    object->extension[n] = 0;
  }
  if ((object->options & kObjectSkipFilter) == 0) {
    // Memory objects are measured against the engine's own extension list, all others against the
    // session's filter.
    const bool skip = object->kind == kKindMemory ? !IsEngineDefaultExtension(session, object->extension)
                                                  : IsExtensionFiltered(session, object->extension);
    if (skip) return;
  }

  // The answers are tested in order of weight and the first that applies wins: detection, engine
  // fault, unreadable object, clean object, container. An object that is itself detected is
  // therefore not opened as a container.
  const std::uint32_t detection = EngineScanObject(object, 0);
  bool to_finish = false;
  if (detection != 0) {
    if (object->kind == kKindUnknown) {
      object->kind = kKindFile;
      if ((object->options & kObjectKeepActions) == 0) object->actions = settings.targets[kTargetFile].action;
    }
    // Bit 0x2 of `counted` marks the detection as counted, bit 0x1 further down the scan itself.
    if ((object->counted & 0x2) == 0 && (object->options & kObjectOwnContainer) == 0) {
      session->counters[0]++;
      object->counted |= 0x2;
    }
    // The value 0x2001 includes kStateInfected, which is what lets the action step below run.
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
    // A clean object is reported when everything is logged, or when it already has an item and is
    // not a memory object.
    if (settings.log_all != 0 || (object->result_index >= 0 && object->kind != kKindMemory)) {
      if (object->kind == kKindUnknown) object->kind = kKindFile;
      ReportObjectAs(object, kReportClean, 0, 0);
    }
  } else {
    ScanAsContainer(session, object, argument, texts);
  }

  // After an engine fault or a failed read the object is neither acted on nor counted as scanned;
  // only its sample is released.
  if (!to_finish) {
    if (object->sample != 0) {
      ObjectRecord* parent = ObjectAt(object->parent);
      // The sample of an entry unpacked from a packed file or self-extractor moves up to that
      // parent. The parent keeps the first one it gets and later ones are freed. The entry's
      // fields are zeroed in both cases, because the block is no longer the entry's to release.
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
    // A memory object with a parent is left out here. For the others the container mark is dropped
    // first, so that an infected container is also counted as scanned in the next step.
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
  // With kObjectKeepSample set, the block stays in the record and the caller has to release it.
  if ((object->options & kObjectKeepSample) == 0) FreeSample(object);
}

// Puts the resources around the scan of one container: the archive module, the list of temporary
// files and the protection against faults. What is acquired here is released in reverse order
// after either way out of the try block.
void ScanContainer(ObjectRecord* object, std::uintptr_t argument) {
  ScanSession* session = SessionOf(object);
  if (session == nullptr) return;
  // This test ends the recursion. A container exactly at kMaxContainerDepth is still opened; one
  // level deeper it is marked incomplete and reported, before anything is acquired that would need
  // releasing.
  if (object->depth > kMaxContainerDepth) {
    object->state |= kStateIncomplete;
    ReportObjectAs(object, kReportError, 4, 0);
    return;
  }
  AcquireArchiveModule(session);
  const GuestAddress temp_list = NewContainerTempList();
  object->temp_files = temp_list;
  // A fault anywhere below (the archive module, an engine, the pipeline)
  // ends this container's scan quietly; what was reported stays reported.
  const std::uint32_t acting = session->acting;
  try {
    ScanContainerEntries(object, argument);
  } catch (const ContainerFault&) {
    session->acting = acting;
  } catch (...) {
    session->acting = acting;
  }
  // The files go before the list that names them, and the list before the module is let go.
  ClearContainerTempFiles(session, temp_list);
  FreeGuestBlock(temp_list);
  object->temp_files = 0;
  ReleaseArchiveModule(session);
}

namespace {

// The 8-bit mail text collected from the body parts of one container.
class MailText {
 public:
  // Each part keeps its own terminator. Parts "ab" and "c" are held as 5 bytes, and ToGuest makes
  // 6 of them, so two zeros in a row mark the end.
  void Append(const char* text, std::size_t length) {
    text_.append(text, length);
    text_.push_back('\0');
  }
  bool empty() const { return text_.empty(); }
  // A guest copy ending in one more zero; 0 when memory runs out.
  GuestAddress ToGuest() const {
    GuestSpace& space = GuestSpace::Instance();
    const auto size = static_cast<std::uint32_t>(text_.size() + 1);
    const GuestAddress at = space.Allocate(size, GuestProtection::kReadWrite);
    if (at != 0) std::memcpy(space.HostPointer(at, size), text_.c_str(), size);
    return at;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Appends the extracted body part (files below 64 KB) to the collection.
void CollectBodyPart(ScanSession* session, const WCHAR* temp_path, MailText* mail) {
  const HostFile file = HostOpenReadOnly(session, temp_path);
  // A part that cannot be opened is left out without a report; it is still scanned as an entry.
  if (file == kHostFileInvalid) return;
  const std::uint32_t size = HostFileSize(session, file);
  // A larger part is left out whole rather than cut to the limit.
  if (size < 0x10000) {
    std::string bytes(size, '\0');
    const std::int32_t read = HostReadAt(session, file, bytes.data(), size, 0);
    // The text ends at its first zero byte or at what was read.
    if (read > 0) mail->Append(bytes.data(), strnlen(bytes.data(), static_cast<std::size_t>(read)));
  }
  HostCloseFile(session, file);
}

bool IsNameNoCase(const WCHAR* text, const WCHAR* name) { return win::lstrcmpiW(text, name) == 0; }

// The allowed actions of an entry from its container's and the container's flags.
std::uint32_t EntryAllowedActions(const ObjectRecord* container, std::uint32_t flags) {
  // Renaming or deleting an entry alters the container, so both follow from the right to clean the
  // container and not from its own rename and delete rights. The module's flags then take away
  // what it cannot do. If the container may be cleaned and only kArchiveMayRemove is set, delete
  // remains; clean remains as well when container_bits has 0x4.
  std::uint32_t allowed = container->allowed_actions & ~(kActionRename | kActionDelete);
  if ((container->allowed_actions & kActionClean) != 0) allowed |= kActionRename | kActionDelete;
  if ((flags & kArchiveMayRename) == 0) allowed &= ~kActionRename;
  if ((flags & kArchiveMayRemove) == 0) allowed &= ~kActionDelete;
  if ((flags & kArchiveMayClean) == 0 && (container->container_bits & 0x4) == 0) allowed &= ~kActionClean;
  return allowed;
}

// The part of the display name after the last "\" or "/".
const WCHAR* OwnFileName(const WCHAR* display) {
  // The result points into the argument. "a\b/c.dat" gives "c.dat", and a text ending in a
  // separator gives an empty name.
  const WCHAR* name = display;
  for (const WCHAR* p = display; *p != 0; ++p) {
    if (*p == u'\\' || *p == u'/') name = p + 1;
  }
  return name;
}

void UiProgress(ScanSession* session, ObjectRecord* object, std::uintptr_t argument, std::uint32_t type,
                std::uint32_t value) {
  // Progress borrows the record's report fields, so values from an earlier report are gone
  // afterwards.
  object->report_type = type;
  object->report_value = value;
  UiCall(session, kUiCurrentObject, object, argument);
}

// The container as the archive module holds it open: command 3 is sent
// however the scan of its entries ends. After a fault of the module a second
// fault while closing is let go; the container's scan ends either way.
class OpenContainer {
 public:
  OpenContainer(ObjectRecord* object, std::uint32_t handle) : object_(object), handle_(handle) {
    object_->archive_handle = handle;
  }
  ~OpenContainer() {
    // This can run while another exception is already on its way up, and one leaving a destructor
    // would end the process.
    try {
      Close();
    } catch (...) {
    }
  }
  OpenContainer(const OpenContainer&) = delete;
  OpenContainer& operator=(const OpenContainer&) = delete;

  void Close() {
    if (handle_ == 0) return;
    // The handle is forgotten before the module is called. If ArchiveClose throws, the destructor
    // finds 0 and does not close a second time.
    const std::uint32_t handle = handle_;
    handle_ = 0;
    object_->archive_handle = 0;
    ArchiveClose(object_, handle);
  }

 private:
  ObjectRecord* object_;
  std::uint32_t handle_;
};

// The record the entries of one container are scanned in, and the guest
// texts each entry gets; released when the entry (or a fault) ends it.
struct EntryRecord {
  // Null when guest memory runs out; the entry loop then does not start, and freeing null does
  // nothing.
  ObjectRecord* record = NewObjectRecord();
  ~EntryRecord() { FreeObjectRecord(record); }
};
class EntryTexts {
 public:
  EntryTexts(ObjectRecord* entry, GuestAddress name, GuestAddress path, GuestAddress mail)
      : entry_(entry), name_(name), path_(path), mail_(mail) {}
  // The sample and parent_mail_text are taken from the record as it stands now, since the scan of
  // the entry may have set them. Name, path and mail are released by the addresses kept here: the
  // record's mail_text may be the container's own text, which must survive the entry.
  ~EntryTexts() {
    FreeGuestBlock(entry_->sample);
    FreeGuestBlock(entry_->parent_mail_text);
    entry_->sample = entry_->parent_mail_text = 0;
    FreeGuestBlock(name_);
    FreeGuestBlock(path_);
    FreeGuestBlock(mail_);
  }
  EntryTexts(const EntryTexts&) = delete;
  EntryTexts& operator=(const EntryTexts&) = delete;

 private:
  ObjectRecord* entry_;
  GuestAddress name_, path_, mail_;
};

}  // namespace

// Opens the container, scans its entries one after another in a single reused record, and writes
// changed entries back by rebuilding the container at the end. ScanContainer has to call it,
// because the temporary file list and the handling of faults are set up there.
void ScanContainerEntries(ObjectRecord* object, std::uintptr_t argument) {
  ScanSession* session = SessionOf(object);
  // Entries are reached only through the archive module; without a loaded
  // and accepted module a container is not opened.
  if (!ArchiveModuleUsable(session)) return;
  const std::uint32_t acting_on_entry = session->acting;
  MailText mail;

  // Guest texts this loop makes for the container; released at its end.
  struct Owned {
    GuestAddress type_text = 0;
    GuestAddress previous_type_text = 0;
    ObjectRecord* container = nullptr;
    // The earlier type text is put back only if the record still names the one made here;
    // otherwise it would keep the address of a released block, or lose a newer text.
    ~Owned() {
      if (type_text != 0) {
        if (container->container_type_text == type_text) container->container_type_text = previous_type_text;
        FreeGuestBlock(type_text);
      }
    }
  } owned;
  owned.container = object;
  owned.previous_type_text = object->container_type_text;

  UiProgress(session, object, argument, kReportActionDone, 0);
  std::uint32_t error = 0;
  const WCHAR* path = GuestText(object->path);
  const std::uint32_t handle = ArchiveOpen(object, path != nullptr ? path : u"", GuestText(object->container_name),
                                           &error);
  if (handle == 0) {
    // A container that cannot be opened is incomplete, not clean; its error is reported on the
    // container itself.
    object->state |= kStateIncomplete;
    ReportArchiveError(object, error);
  } else {
    OpenContainer open(object, handle);
    const std::uint32_t flags = ArchiveGetFlags(object, handle);
    {
      // The buffer starts with the container's present type text, cut to fit, before the module is
      // asked. If the guest copy cannot be made, the record keeps its old text.
      WCHAR type_text[kArchiveTypeTextChars + 1];
      const WCHAR* current = GuestText(object->container_type_text);
      std::size_t n = 0;
      for (; current != nullptr && current[n] != 0 && n < kArchiveTypeTextChars; ++n) type_text[n] = current[n];
      type_text[n] = 0;
      ArchiveGetTypeText(object, handle, type_text, kArchiveTypeTextChars + 1);
      owned.type_text = NewGuestText(type_text);
      if (owned.type_text != 0) object->container_type_text = owned.type_text;
    }
    const WCHAR* display = GuestText(object->display_name);
    const WCHAR* own_name = OwnFileName(display != nullptr ? display : u"");
    if (own_name[0] != 0) {
      char name8[1024];
      WideToAnsi(own_name, name8, sizeof name8);
      ArchiveSupplyName(object, handle, name8);
    }
    if (const char* text = GuestAnsiText(object->mail_text)) ArchiveSupplyMailText(object, handle, text);

    // Entries acted on below this container count as acted on only once the
    // container is rebuilt.
    const std::uint32_t acted_before = session->counters[kCounterActedOn];
    EntryRecord entry_record;
    ObjectRecord* const entry = entry_record.record;
    // `stop` is looked at before each entry. Entries changed up to that point are still written
    // back, as the rebuild comes after the loop.
    while (entry != nullptr && session->stop == 0) {
      if (session->entry_hook != nullptr) session->entry_hook(session->ui_context, object);
      const char* name_view = nullptr;
      const WCHAR* path_view = nullptr;
      std::uint32_t entry_error = 0;
      const std::uint32_t status = ArchiveNextEntry(object, handle, &name_view, &path_view, &entry_error);
      // Copies: the module's answers are reused by the entries' own containers.
      const std::string entry_name8 = name_view != nullptr ? name_view : "";
      const std::u16string entry_temp = path_view != nullptr ? path_view : u"";
      const char* name8 = entry_name8.c_str();
      const WCHAR* temp_path = entry_temp.c_str();
      // The part is collected before the entry's record is filled, so this entry already sees its
      // own text in mail_text. Both nonzero answers of IsMailBodyPart, 1 and 3, have bit 0 set.
      if (status == kEntryFound && (IsMailBodyPart(name8) & 1) != 0) CollectBodyPart(session, temp_path, &mail);

      WCHAR display_name[kContainerTempNameChars + 1];
      AnsiToWide(name8, display_name, kContainerTempNameChars + 1);
      const bool is_mme = IsNameNoCase(display_name, u":.MME");
      const bool is_rtp = IsNameNoCase(display_name, u":.RTP");
      const bool is_mail_message = is_mme;

      // The previous entry's texts were released when its EntryTexts went out of scope, so no
      // address is lost by wiping the record.
      std::memset(entry, 0, sizeof *entry);
      entry->session = object->session;
      entry->parent = GuestAddressOf(object);
      entry->result_index = -1;
      // A mail message entry gets an empty display name; the marker ":.MME" is not passed on.
      const GuestAddress entry_name = NewGuestText(is_mme ? u"" : display_name);
      const GuestAddress entry_path = NewGuestText(temp_path);
      const GuestAddress entry_mail = mail.empty() ? 0 : mail.ToGuest();
      const EntryTexts entry_texts(entry, entry_name, entry_path, entry_mail);
      entry->display_name = entry_name;
      entry->path = entry_path;
      // Without collected text, the entry borrows the container's block, which EntryTexts does not
      // release.
      entry->mail_text = entry_mail != 0 ? entry_mail : object->mail_text;
      entry->kind = object->kind == kKindMemory && IsNameNoCase(display_name, u"?MEM") ? kKindMemory : kKindUnknown;
      entry->depth = object->depth + 1;
      entry->target_number = object->target_number;
      entry->item_word = object->item_word;
      // The content of an unpacked program keeps the extension of the file it came from, while its
      // marker name would give "RTP".
      const WCHAR* extension = is_rtp ? object->extension : FindExtension(display_name);
      std::size_t n = 0;
      for (; n < kObjectExtensionChars && extension[n] != 0; ++n) entry->extension[n] = win::CharToUpper(extension[n]);
      entry->extension[n] = 0;
      entry->allowed_actions = EntryAllowedActions(object, flags);
      entry->options = kObjectExtensionGiven;
      if (is_mme) entry->options |= kObjectMailMessage | kObjectSkipFilter;
      if (is_rtp) entry->options |= kObjectSkipFilter;
      // Both options must be set together. The entry then takes over the container's actions and
      // passes them to its own entries in the same way.
      if ((object->options & (kObjectInheritActions | kObjectKeepActions)) ==
          (kObjectInheritActions | kObjectKeepActions)) {
        entry->options |= kObjectInheritActions | kObjectKeepActions;
        entry->actions = object->actions;
      }
      // A mail message hands this option down one more level; any other entry gets the conditional
      // form, and acting is switched on for it.
      if ((object->options & kObjectActInside) != 0) {
        if (is_mail_message) {
          entry->options |= kObjectActInside;
        } else {
          entry->options |= kObjectActInsideIfFlags;
          session->acting = 1;
        }
      }
      // Tested second, so it has the last word on `acting`: a container for which the module
      // reports no flags at all switches it off for its entries. The value stays in the session
      // until the end of this function restores it.
      if ((object->options & kObjectActInsideIfFlags) != 0) {
        if (flags != 0) entry->options |= kObjectActInsideIfFlags;
        else session->acting = 0;
      }

      bool done = false;
      if (status == kEntriesEnd || status == kEntryError) {
        // The end of the entries may carry no error (0); an entry error is
        // one whatever its number, unless it is the quiet one.
        const bool reported = entry_error != kArchiveErrorQuiet && (status == kEntryError || entry_error != 0);
        if (reported) {
          object->state |= kStateIncomplete;
          // The error is reported on the entry's record, while the incomplete mark goes to the
          // container.
          ReportArchiveError(entry, entry_error);
        }
        // Only the end of the entries stops the loop; after an entry error the next entry is
        // tried.
        done = status == kEntriesEnd;
      } else if (status == kEntryFound) {
        entry->options |= object->options & kObjectNoSample;
        ScanObject(entry, argument);
        // A message inside this container may have left its own collected text in
        // parent_mail_text. It is added here, so later entries see it too, and EntryTexts then
        // releases the block.
        if ((entry->options & kObjectMailMessage) != 0) {
          if (const char* kept = GuestAnsiText(entry->parent_mail_text)) mail.Append(kept, std::strlen(kept));
        }
        if ((entry->state & (kStateInfected | kStateContainsInfected)) != 0) {
          object->infection = 0;
          object->state |= kStateContainsInfected;
        }
        // The part of kStateDetection that is not the infected bit. It goes up separately, so a
        // detection below stays visible even when the entry is no longer marked infected.
        object->state |= entry->state & 0x2000;
        if ((entry->state & kStateRebuildArchive) != 0) {
          // A result of 0 means that the module accepted the changed file. The temporary copy must
          // then stay, because the container is rebuilt only after the loop. If the change is
          // refused, the container goes on counting as one with an infected object in it.
          if (ArchiveChangeEntry(entry, handle, nullptr, GuestText(entry->path)) == 0) {
            entry->state |= kStateKeepTempCopy;
            object->state |= kStateRebuildArchive;
          } else {
            ReportObjectAs(entry, kReportActionResult, 6, 0);
            object->state |= kStateContainsInfected;
          }
        }
        // Other extracted copies are removed at once and do not pile up until the container ends.
        if ((entry->state & kStateKeepTempCopy) == 0 && temp_path != nullptr && temp_path[0] != 0) {
          RemoveContainerTempFile(object, temp_path);
        }
      } else {
        done = true;  // a status the module does not give
      }
      if (done) break;
    }

    WCHAR rebuilt[kContainerTempNameChars + 1] = {0};
    bool rebuild_failed = false;
    if ((object->state & kStateRebuildArchive) != 0) {
      // Has to come before the rebuilt file is copied over object->path, while the original
      // content is still there.
      QuarantineStep(object, argument);
      rebuild_failed = ArchiveRebuild(object, handle, rebuilt, kContainerTempNameChars + 1) != 0;
    }
    // The rebuild needs the open handle, but the copy below overwrites the very file that the
    // module had open.
    open.Close();
    // When the copy succeeds, the rebuild bit stays set. In a nested container, the enclosing loop
    // finds it on the entry, hands the new file to the module and is rebuilt in turn.
    if ((object->state & kStateRebuildArchive) != 0) {
      const WCHAR* target = GuestText(object->path);
      if (rebuild_failed || rebuilt[0] == 0 || target == nullptr ||
          CopyFileThroughHost(session, rebuilt, target, kCopyOverwrite) != 101) {
        // The container on disk still holds what its entries were rid of:
        // it and they stay infected, nothing below counts as acted on, and
        // an enclosing container has no change of it to take.
        ReportObjectAs(object, kReportActionResult, 5, 0);
        object->infection = 0;
        object->state = (object->state & ~kStateRebuildArchive) | kStateContainsInfected;
        // Moves exactly what was counted below this container: with 3 before the loop and 5 now, 2
        // go over to the not-acted-on counter.
        const std::uint32_t undone = session->counters[kCounterActedOn] - acted_before;
        session->counters[kCounterActedOn] -= undone;
        session->counters[kCounterNotActedOn] += undone;
      }
    }
    UiProgress(session, object, argument, kReportError, 0);
    UiProgress(session, object, argument, kReportClean, 0);
  }

  // The entries may have switched this either way; what is scanned next needs the value from
  // before.
  session->acting = acting_on_entry;
  // With no text collected, the field is cleared but not freed, since the block belongs to the
  // caller. A mail message leaves its text in parent_mail_text for the container around it,
  // replacing and freeing an earlier one.
  if (mail.empty()) {
    object->mail_text = 0;
  } else if ((object->options & kObjectMailMessage) != 0) {
    FreeGuestBlock(object->parent_mail_text);
    object->parent_mail_text = mail.ToGuest();
  }
}

// Returns a pointer into `path`, to the terminator when there is no extension. "x.tar.gz" gives
// "gz"; in "a.b\c" the backslash cancels the dot, and the result is empty.
const WCHAR* FindExtension(const WCHAR* path) {
  const WCHAR* dot = nullptr;
  const WCHAR* p = path;
  for (; *p != 0; ++p) {
    if (*p == u'\\') dot = nullptr;
    else if (*p == u'.') dot = p;
  }
  return dot != nullptr ? dot + 1 : p;
}

// Only the extension is raised to upper case, so the pattern must already be in it. "DO?" matches
// "doc" but not "do", because "?" needs a character to stand for; "D*" matches both, and also "d".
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

// True means that the object is skipped. With all_files set the list names what to leave out,
// otherwise what to scan, so an empty list skips nothing in the first case and everything in the
// second.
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
  // Without the table no extension counts as a default one, and ScanObject skips a memory object
  // that is subject to the filter.
  if (QueryDefaultExtensions(session, &table) == 0) return false;
  bool found = false;
  for (std::uint32_t i = 0; i < table.count && !found; ++i) {
    if (table.entries[i].groups != 1) continue;
    WCHAR pattern[kObjectExtensionChars + 2];
    char ansi[sizeof table.entries[i].extension + 1];
    // The table's field may be filled to its last byte, so a terminator is added before the
    // conversion.
    std::memcpy(ansi, table.entries[i].extension, sizeof table.entries[i].extension);
    ansi[sizeof table.entries[i].extension] = 0;
    AnsiToWide(ansi, pattern, kObjectExtensionChars + 1);
    // MatchExtensionPattern does not raise the pattern itself.
    for (WCHAR* c = pattern; *c != 0; ++c) *c = win::CharToUpper(*c);
    found = MatchExtensionPattern(extension, pattern);
  }
  FreeDefaultExtensionTable(&table);
  return found;
}

// Turns the filter's answer round: 1 when the name is to be scanned, 0 when it is skipped.
int LocateAndFilterExtension(const ScanSession* session, const WCHAR* name) {
  return IsExtensionFiltered(session, FindExtension(name)) ? 0 : 1;
}

// Accepts exactly 11 characters in either letter case: "part001.txt" gives 1 and "PART001.HTM"
// gives 3, while "part001.html" is too long and gives 0.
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

// Turns an engine name into the form shown and handed to the archive module, dropping its first
// three characters. "#A:ABC:Name" becomes "#abc:Name", lower case up to the first colon; "#R:ABC"
// becomes "#rtp:ABC". A name without "#" or with another second letter gives an empty text.
void DecorateContainerName(const char* engine_name, WCHAR* text, int capacity) {
  if (capacity <= 0) return;
  text[0] = 0;
  char name[kObjectEngineTextSize + 1];
  std::size_t n = 0;
  // The engine's field can use all of its 200 bytes without a terminator; the local copy has room
  // for one.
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
