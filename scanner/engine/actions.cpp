/*
 * Decides what happens to a scanned object and carries it out: submission, quarantine, cleaning,
 * delete, rename or an engine method. ProcessObjectActions is the entry: it picks the action word
 * and lets RunActions ask the user, copy to quarantine and call ExecuteAction. Cleaning comes back
 * to ProcessObjectActions, which calls CleanObject and, if that fails, runs a second round without
 * cleaning. The steps share the object's actions, allowed_actions, state and options, and later
 * steps depend on bits set by earlier ones, so their order matters. Container entries are changed
 * through the archive module, which leaves the container marked for rebuilding.
 */
#include "scanner/engine/actions.h"

#include <cstring>

#include "common/strings.h"
#include "platform/text.h"
#include "scanner/engine/archive_seam.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/file_actions.h"
#include "scanner/engine/pipeline.h"
#include "scanner/engine/quarantine.h"
#include "scanner/engine/result_list.h"
#include "scanner/engine/sample_submit.h"
#include "scanner/engine/session.h"
#include "scanner/engine/temp_files.h"

namespace orvex {
namespace {

using win::WCHAR;

// The low twelve bits hold the actions themselves. ExecuteAction compares the masked word with
// single values, so two bits set at once match nothing; the bits above are kept when the word is
// rebuilt for a second question.
constexpr std::uint32_t kSingleActions = 0xFFF;
constexpr std::uint32_t kEngineMethods = 0xF00;

ScanSession* SessionOf(const ObjectRecord* object) { return SessionFromToken(object->session); }

// A kind outside the settings table falls back to the file settings, which keeps the index into
// settings.targets in range.
int TargetOf(std::int32_t kind) { return kind >= 0 && kind < kScanTargetCount ? kind : kTargetFile; }

// Without a callback the answer is 0. Used as an action word, 0 means that nothing is done and the
// object is counted as not acted on.
std::uint32_t UiCall(ScanSession* session, std::uint32_t command, ObjectRecord* object, std::uintptr_t argument) {
  if (session == nullptr || session->ui_callback == nullptr) return 0;
  return session->ui_callback(session->ui_context, command, object, argument);
}

// The question of UI callback 3 with its sub-kind in the report type.
std::uint32_t Ask(ScanSession* session, ObjectRecord* object, std::uintptr_t argument, std::uint32_t sub_kind) {
  object->report_type = sub_kind;
  return UiCall(session, kUiQuestion, object, argument);
}

bool Asking(const ObjectRecord* object) { return (object->state & kStateAskUser) != 0; }

// Entries of a container are changed through the archive module.
ObjectRecord* ContainerOf(const ObjectRecord* object) { return ObjectAt(object->parent); }

// An object is counted here once however many rounds fail, and the flag also stops this count
// after CountActed has run.
void CountNotActed(ScanSession* session, ObjectRecord* object) {
  if ((object->counted & kCountedByActions) != 0 || (object->options & kObjectOwnContainer) != 0) return;
  session->counters[kCounterNotActedOn]++;
  object->counted |= kCountedByActions;
}

void CountActed(ScanSession* session, ObjectRecord* object) {
  session->counters[kCounterActedOn]++;
  object->counted |= kCountedByActions;
}

// Report type 4 with a text as its value (the new name).
void ReportDoneWithName(ObjectRecord* object, const WCHAR* name) {
  // The text lives only for the length of the report, and an empty name is sent as 0.
  const GuestAddress text = name != nullptr && name[0] != 0 ? NewGuestText(name) : 0;
  ReportObjectAs(object, kReportActionDone, 0, text);
  FreeGuestBlock(text);
}

// A zeroed guest buffer of `chars` UTF-16 characters (0 when none).
GuestAddress NewGuestBuffer(int chars) {
  const auto bytes = static_cast<std::uint32_t>(chars * sizeof(WCHAR));
  enginecpu::GuestSpace& space = enginecpu::GuestSpace::Instance();
  const GuestAddress address = space.Allocate(bytes, enginecpu::GuestProtection::kReadWrite);
  if (address != 0) std::memset(space.HostPointer(address, bytes), 0, bytes);
  return address;
}

bool IsSchedulingFailure(int result) { return result >= 50 && result <= 52; }

// The guest text that stands for the temporary copy while cleaning works on it.
class CleaningCopy {
 public:
  explicit CleaningCopy(ObjectRecord* object) : object_(object) {}
  // Puts the path back on whichever return CleanObject takes, so the record does not keep naming
  // the copy.
  ~CleaningCopy() { Restore(); }
  CleaningCopy(const CleaningCopy&) = delete;
  CleaningCopy& operator=(const CleaningCopy&) = delete;

  // Copies the file and makes the record's path name the copy, so the engine cleans the copy and
  // not the original. On failure the path is unchanged and CleanObject goes on with the file in
  // place.
  bool Make(ScanSession* session) {
    WCHAR name[kActionNameChars];
    if (MakeTempCopy(session, GuestText(object_->path), name) == 0) return false;
    text_ = NewGuestText(name);
    if (text_ == 0) {
      DeleteTempFile(name);
      return false;
    }
    object_->saved_path = object_->path;
    object_->path = text_;
    return true;
  }
  bool active() const { return text_ != 0; }
  const WCHAR* copy() const { return GuestText(text_); }
  const WCHAR* original() const { return GuestText(object_->saved_path); }
  // Must come before Restore, which frees the text that holds the copy's name.
  void Delete() {
    if (text_ != 0) DeleteTempFile(GuestText(text_));
  }
  // May be called twice: text_ is 0 after the first call, so the destructor does nothing more.
  // copy() and original() are of no use afterwards, since both addresses are gone.
  void Restore() {
    if (text_ == 0) return;
    object_->path = object_->saved_path;
    object_->saved_path = 0;
    FreeGuestBlock(text_);
    text_ = 0;
  }

 private:
  ObjectRecord* object_;
  GuestAddress text_ = 0;
};

// Cleaning through the engine (the object carries the cleaning advice);
// true when it worked.
bool CleanObject(ScanSession* session, ObjectRecord* object) {
  CleaningCopy copy(object);
  // Only a file with no parent gets a copy. A container entry or another kind of object is handed
  // to the engine as it is.
  if (object->kind == kKindFile && object->parent == 0) copy.Make(session);

  if (EngineScanObject(object, 1) != 0) {
    copy.Delete();
    copy.Restore();
    ReportObjectAs(object, kReportActionResult, 4, 0);
    return false;
  }
  ObjectRecord* container = ContainerOf(object);
  // While a copy is in use, path names the copy, so this asks whether the engine removed the copy.
  // Objects other than files always count as still there.
  const bool still_there = object->kind != kKindFile || ObjectExists(session, GuestText(object->path)) != 0;
  // A change that is only scheduled leaves the file as it is until then.
  bool scheduled = false;
  if (still_there) {
    if (copy.active()) {
      // A path cut to fit would put the cleaned bytes beside the file and
      // leave the file infected: one that does not fit fails the cleaning.
      WCHAR target[kActionNameChars];
      const WCHAR* original = copy.original();
      const bool fits = original != nullptr && win::lstrlenW(original) < kActionNameChars;
      if (fits) CopyString(target, original, kActionNameChars);
      const int result =
          fits ? RenameObjectFile(session, copy.copy(), target, kActionNameChars, kFileAtRestartFallback) : kFileFailed;
      if (result == kFileDoneAtRestart) {
        object->actions |= kActionAtRestart;
        session->outcome_flags |= kOutcomeRestartCompletes;
        scheduled = true;
      } else if (result != kFileDone) {
        copy.Delete();
        copy.Restore();
        ReportObjectAs(object, kReportActionResult, 2, static_cast<std::uint32_t>(result));
        return false;
      }
      // No Delete here: the copy has become the file, or must wait for the restart. The path goes
      // back to the original before the report below.
      copy.Restore();
      // Left clear for a scheduled change, so ProcessObjectActions does not drop kStateInfected.
      if (!scheduled) object->state |= kStateDeletedInArchive;
    } else if (container != nullptr) {
      // A path as the last argument supplies the entry's new content; the call further down with
      // null for both name and path removes the entry.
      if (ArchiveChangeEntry(object, container->archive_handle, nullptr, GuestText(object->path)) != 0) {
        ReportObjectAs(object, kReportActionResult, 6, 0);
        return false;
      }
      object->state = (object->state | kStateDeletedInArchive | kStateKeepTempCopy) & ~kStateInfected;
      container->state |= kStateRebuildArchive;
    } else {
      // An attachment cleaned in its stream is clean once its message holds it.
      if (IsStreamPath(GuestText(object->path)) && !CommitCurrentAttachment()) {
        ReportObjectAs(object, kReportActionResult, 2, static_cast<std::uint32_t>(kFileFailed));
        return false;
      }
      object->state |= kStateDeletedInArchive;
    }
  } else {
    if (copy.active()) {
      // The engine removed the copy, so the file itself has to go. The path is restored first, or
      // DeleteObjectFile would be given the name of the missing copy.
      copy.Restore();
      const int result = DeleteObjectFile(session, GuestText(object->path), kFileAtRestartFallback);
      if (result == kFileDone) {
        object->actions |= kActionCleanedByDelete;
        session->outcome_flags |= kOutcomeRemovedByCleaning;
      } else if (result == kFileDoneAtRestart) {
        object->actions |= kActionCleanedByDelete | kActionAtRestart;
        session->outcome_flags |= kOutcomeRemovedByCleaning | kOutcomeRestartCompletes;
        scheduled = true;
      } else {
        ReportObjectAs(object, kReportActionResult, 2, static_cast<std::uint32_t>(result));
        return false;
      }
      if (!scheduled) object->state |= kStateDeletedInArchive;
    } else if (container != nullptr) {
      if (ArchiveChangeEntry(object, container->archive_handle, nullptr, nullptr) != 0) {
        ReportObjectAs(object, kReportActionResult, 6, 0);
        return false;
      }
      object->state = (object->state | kStateDeletedInArchive | kStateKeepTempCopy) & ~kStateInfected;
      container->state |= kStateRebuildArchive;
      object->actions |= kActionCleanedByDelete;
      session->outcome_flags |= kOutcomeRemovedByCleaning;
    } else {
      object->state |= kStateDeletedInArchive;
      object->actions |= kActionCleanedByDelete;
      session->outcome_flags |= kOutcomeRemovedByCleaning;
    }
  }
  if (scheduled) {
    CountNotActed(session, object);
  } else {
    CountActed(session, object);
  }
  ReportObjectAs(object, kReportActionDone, 0, 0);
  return true;
}

// Delete or rename of a container entry through the archive module; 1 when
// the entry was changed.
int ChangeArchiveEntry(ScanSession* session, ObjectRecord* object, std::uintptr_t argument, bool rename) {
  ObjectRecord* container = ContainerOf(object);
  WCHAR name[kEntryNameChars];
  name[0] = 0;
  // A name buffer asks for a rename, and the new name left in it is used for the report; null asks
  // for removal.
  if (ArchiveChangeEntry(object, container->archive_handle, rename ? name : nullptr, nullptr) != 0) {
    ReportObjectAs(object, kReportActionResult, 6, 0);
    if (Asking(object)) Ask(session, object, argument, 1);
    CountNotActed(session, object);
    return 0;
  }
  container->state |= kStateRebuildArchive;
  object->state = (object->state & ~(kStateInfected | kStateContainsInfected)) | kStateDeletedInArchive;
  if (rename) {
    ReportDoneWithName(object, name);
  } else {
    ReportObjectAs(object, kReportActionDone, 0, 0);
  }
  CountActed(session, object);
  return 1;
}

}  // namespace

// Tries the quarantine copy once per object. kStateQuarantined is set whatever the outcome, so a
// later round does not try again, while kStateQuarantineFailed stays and stops ExecuteAction from
// deleting the object.
void QuarantineStep(ObjectRecord* object, std::uintptr_t argument) {
  ScanSession* session = SessionOf(object);
  if (session == nullptr) return;
  if ((object->actions & kActionQuarantine) == 0 || (object->state & kStateQuarantined) != 0) return;
  WCHAR folder[kQuarantineFolderChars];
  const int result = GetQuarantineFolder(folder, kQuarantineFolderChars) != 0 ? QuarantineFile(object, folder) : 0;
  object->state |= kStateQuarantined;
  // Only results above 100 are successes: 101 is reported as done, 100 and 0 as failures. 0 also
  // stands for a missing folder.
  if (result > 100) {
    // The report shows quarantine alone, so the other bits are set aside; ExecuteAction needs them
    // back right after.
    const std::uint32_t actions = object->actions;
    object->actions = kActionQuarantine;
    ReportObjectAs(object, kReportActionDone, 0, static_cast<std::uint32_t>(result));
    object->actions = actions;
    return;
  }
  object->state |= kStateQuarantineFailed;
  ReportObjectAs(object, kReportActionResult, 8, static_cast<std::uint32_t>(result));
  if (Asking(object)) Ask(session, object, argument, 2);
}

// Returns 1 when the round is over, because the action was done, scheduled or not wanted, and 0
// when it failed or was not allowed, which lets RunActions ask again. Deleting, renaming and the
// four engine methods are handled here; cleaning is not.
int ExecuteAction(std::uintptr_t argument, ObjectRecord* object) {
  ScanSession* session = SessionOf(object);
  if (session == nullptr) return 0;
  // Only a single action is carried out: an answer that keeps P beside
  // another action (P|D) is a combination and does nothing.
  const std::uint32_t action = object->actions & kSingleActions;
  if ((object->actions & kActionNone) != 0 || action == 0) {
    CountNotActed(session, object);
    return 1;
  }
  if ((action & object->allowed_actions) == 0) {
    ReportObjectAs(object, kReportActionResult, 1, 0);
    if (Asking(object)) Ask(session, object, argument, 2);
    return 0;
  }
  const bool is_method = action == 0x100 || action == 0x200 || action == 0x400 || action == 0x800;
  if (action != kActionDelete && action != kActionRename && !is_method) {
    CountNotActed(session, object);
    return 0;
  }
  // Nothing is deleted when the copy asked for first could not be made. The
  // quarantine failure, reported (and asked about) just before, is why: no
  // other failure is reported in its place.
  if (action == kActionDelete && (object->state & kStateQuarantineFailed) != 0) {
    CountNotActed(session, object);
    return 0;
  }
  if (ContainerOf(object) != nullptr && !is_method) {
    return ChangeArchiveEntry(session, object, argument, action == kActionRename);
  }

  const WCHAR* path = GuestText(object->path);
  const std::uint32_t token = (object->options & kObjectClientToken) != 0 ? kFileClientToken : 0;
  WCHAR new_name[kActionNameChars];
  // Only answer 2 after a failure starts another pass; the other paths return.
  for (;;) {
    new_name[0] = 0;
    int result = kFileFailed;
    std::uint32_t method_flags = 0;
    if (action == kActionDelete) {
      if ((object->options & kObjectMarkDeleted) != 0) {
        result = kFileDone;
      } else {
        result = DeleteObjectFile(session, path, kFileAtRestartFallback | kDeleteAutostartRefs | token);
      }
    } else if (action == kActionRename) {
      std::uint32_t flags;
      if ((object->options & kObjectMarkDeleted) != 0) {
        // The callback finds a guest buffer in report_value for the new name. At most
        // kActionNameChars - 1 characters are copied, and report_value is cleared before the
        // buffer is freed.
        const GuestAddress sized = NewGuestBuffer(kActionNameChars);
        object->report_value = sized;
        UiCall(session, kUiNewName, object, argument);
        const WCHAR* given = GuestText(sized);
        int n = 0;
        for (; given != nullptr && given[n] != 0 && n + 1 < kActionNameChars; ++n) new_name[n] = given[n];
        new_name[n] = 0;
        object->report_value = 0;
        FreeGuestBlock(sized);
        flags = kRenameNameOnly;
      } else {
        flags = kRenameMakeVName | kFileAtRestartFallback;
      }
      result = RenameObjectFile(session, path, new_name, kActionNameChars, flags | token);
    } else if ((object->options & kObjectMarkDeleted) == 0 || (object->options & kObjectEngineCleanAnyway) != 0) {
      const std::uint32_t answer = UiCall(session, kUiEngineMethod, object, argument);
      // The low 16 bits are the result and the high ones flags: 0x30001 splits into result 1 and
      // flags 0x30000.
      result = static_cast<int>(answer & 0xFFFF);
      method_flags = answer & ~0xFFFFu;
    } else {
      result = kFileDone;
      method_flags = kEngineMethodCountActed | kEngineMethodReport | kEngineMethodDone;
    }
    const bool reports = !is_method || (method_flags & kEngineMethodReport) != 0;

    if (result < kFileDone) {
      // Results 50 to 52 mean that the work could not be scheduled and get code 3; other failures
      // get code 2.
      const std::uint32_t code = IsSchedulingFailure(result) ? 3 : 2;
      if (code == 3) session->outcome_flags |= kOutcomeSchedulingFailed;
      if (Asking(object)) {
        ReportObjectAs(object, kReportTempCopy, 1, 0);
        if (reports) ReportObjectAs(object, kReportActionResult, code, static_cast<std::uint32_t>(result));
        const std::uint32_t sub_kind = is_method && (method_flags & kEngineMethodAskRetry) == 0 ? 2 : 1;
        const std::uint32_t answer = Ask(session, object, argument, sub_kind);
        // Answer 1 stops RunActions from asking again, unless kActionNone is among the allowed
        // actions.
        if (answer == 1 && (object->allowed_actions & kActionNone) == 0) object->state |= kStateNoMoreQuestions;
        ReportObjectAs(object, kReportTempCopy, 2, 0);
        if (answer == 2) continue;
      } else if (reports) {
        ReportObjectAs(object, kReportActionResult, code, static_cast<std::uint32_t>(result));
      }
      CountNotActed(session, object);
      return 0;
    }

    if (result == kFileDoneAtRestart) {
      object->actions |= kActionAtRestart;
      session->outcome_flags |= kOutcomeRestartCompletes;
    }
    if (reports) {
      if (action == kActionRename) {
        ReportDoneWithName(object, new_name);
      } else {
        ReportObjectAs(object, kReportActionDone, 0, 0);
      }
    }
    if (action == kActionDelete && result == kFileDoneAtRestart && Asking(object)) {
      UiCall(session, kUiRestartNeeded, object, argument);
    }
    if (is_method) {
      if ((method_flags & kEngineMethodCountActed) != 0) CountActed(session, object);
      // A method that did not finish leaves the state alone, so the object stays infected, and
      // returns 0 for another question.
      if ((method_flags & kEngineMethodDone) == 0) {
        if ((method_flags & kEngineMethodCountActed) == 0) CountNotActed(session, object);
        return 0;
      }
      object->state = (object->state & ~kStateContainsInfected) | kStateDeletedInArchive;
      return 1;
    }
    // Only scheduled: the object is as it was, infected, until the work is
    // done, so it is not counted as acted on.
    if (result == kFileDoneAtRestart) {
      CountNotActed(session, object);
      return 1;
    }
    object->state = (object->state & ~kStateContainsInfected) | kStateDeletedInArchive;
    CountActed(session, object);
    return 1;
  }
}

// Returns 0 when the chosen word asks for cleaning, which is left to the caller, and 1 when the
// round is over, even if the action failed.
int RunActions(std::uintptr_t argument, ObjectRecord* object) {
  ScanSession* session = SessionOf(object);
  if (session == nullptr) return 0;
  const std::uint32_t ask_kind = object->parent != 0 ? kUiAskEntry : kUiAskRoot;
  if ((object->actions & kActionAsk) != 0) {
    if (session->ui_callback != nullptr) {
      object->state |= kStateAskUser;
    } else {
      // With no one to ask, the word becomes empty and ExecuteAction counts the object as not
      // acted on.
      object->actions = 0;
    }
  }
  const bool asking = Asking(object);
  // Clear for the first question and set for repeats, which lets the callback tell them apart.
  object->options &= ~kObjectActionRound;
  for (;;) {
    SubmitSample(object, argument);
    if (asking) {
      // Cleaning is offered only with the engine's cleaning advice.
      const std::uint32_t allowed = object->allowed_actions;
      if ((object->state & kStateGradedAdvice) == 0) object->allowed_actions &= ~kActionClean;
      object->actions = UiCall(session, ask_kind, object, argument);
      // The narrowed set applies to the question only; ProcessObjectActions compares the answer
      // with the full one.
      object->allowed_actions = allowed;
    }
    QuarantineStep(object, argument);
    if ((object->actions & kActionClean) != 0) return 0;
    if (ExecuteAction(argument, object) != 0) return 1;
    object->options |= kObjectActionRound;
    if (!asking || (object->state & kStateNoMoreQuestions) != 0) break;
  }
  return (object->actions & kActionClean) == 0 ? 1 : 0;
}

// Runs the first round with the configured action and, when the object could not be cleaned, a
// second round with the action for uncleanable objects. Work that is only scheduled leaves
// kStateInfected set.
void ProcessObjectActions(std::uintptr_t argument, ObjectRecord* object) {
  ScanSession* session = SessionOf(object);
  if (session == nullptr || object == nullptr) return;
  // A flag from an earlier run would make the last line clear kStateInfected without any work
  // done.
  object->state &= ~kStateDeletedInArchive;
  if (object->kind == kKindUnknown) {
    ReportObjectAs(object, kReportActionResult, 1, 0);
    return;
  }
  const ScanTargetSettings& target = session->settings.targets[TargetOf(object->kind)];
  bool uncleanable = false;
  bool ask_first = false;
  if ((object->state & kStateContainsInfected) != 0 && (object->actions & kActionClean) != 0) {
    uncleanable = true;
  } else {
    if ((object->options & kObjectKeepActions) == 0) object->actions = target.action;
    if (object->sample != 0) {
      object->actions |= kActionSubmit;
      object->allowed_actions |= kActionSubmit;
    }
    if (RunActions(argument, object) == 0) {
      // The submission bit rides along with the actions; it is not one.
      if ((object->actions & object->allowed_actions & ~kActionSubmit) == 0) {
        ReportObjectAs(object, kReportActionResult, 1, 0);
        uncleanable = ask_first = true;
      } else if ((object->state & kStateContainsInfected) != 0) {
        // A container with infected entries is not cleaned as a whole: it is marked and gets no
        // second round here.
        object->state |= kStateContainerNotCleaned;
      } else if ((object->state & kStateGradedAdvice) != 0) {
        uncleanable = ask_first = !CleanObject(session, object);
      } else {
        ReportObjectAs(object, kReportActionResult, 4, 0);
        uncleanable = ask_first = true;
      }
    }
  }
  if (uncleanable) {
    if (ask_first && Asking(object)) Ask(session, object, argument, 2);
    if (Asking(object)) {
      // Keeps the bits above the low twelve and asks again; the first choice is dropped. Without a
      // user the configured fallback applies.
      object->actions = (object->actions & (kActionAsk | ~kSingleActions)) | kActionAsk;
    } else {
      object->actions = target.uncl_action;
    }
    // Cleaning has failed or is ruled out, so the second round must not offer it.
    object->allowed_actions &= ~kActionClean;
    RunActions(argument, object);
  }
  if ((object->state & kStateDeletedInArchive) != 0) object->state &= ~kStateInfected;
}

}  // namespace orvex
