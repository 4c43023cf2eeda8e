/*
 * Deletes, empties, copies and renames scanned objects, which may be Windows paths, tagged engine
 * paths, native names or the current attachment. ParsePathPrefix takes the tag off, and each
 * function then picks the calls that suit the form. A rename is a copy through the host file calls
 * followed by DeleteObjectFile, so the original goes last. Where another process holds a file, the
 * work can be left to ScheduleAtReboot. Failure codes compare below kFileDone, which the rename
 * relies on when it decides whether to undo its copy.
 */
#include "scanner/engine/file_actions.h"

#include <string>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/ntapi.h"
#include "platform/streams.h"
#include "scanner/engine/archive_seam.h"
#include "scanner/engine/host_io.h"
#include "scanner/engine/native_api.h"
#include "scanner/engine/restart_work.h"
#include "scanner/engine/session.h"
#include "scanner/engine/temp_files.h"

namespace orvex {
namespace {

using win::WCHAR;

constexpr std::uint32_t kCopyBufferSize = 128 * 1024;
constexpr std::uint32_t kCopyBufferFallback = 32 * 1024;
// Prefix of the temporary copies that cleaning works on.
constexpr WCHAR kCleanCopyPrefix[] = u"ORC";

// The comparison stops at the first mismatch, so a shorter or empty string is not read past its
// terminator. The path must not be null.
bool HasNativePrefix(const WCHAR* path) { return path[0] == u'?' && path[1] == u'K' && path[2] == u'?'; }

// The Windows path behind an engine path ("?c?" and tags taken off, "?K?"
// names turned into Windows paths).
bool PlainPath(const WCHAR* path, std::u16string* plain) {
  if (path == nullptr) return false;
  const WCHAR* rest = ParsePathPrefix(path, nullptr);
  if (HasNativePrefix(path)) return win::ObjectNameToWindowsPath(rest, plain) == win::STATUS_SUCCESS;
  *plain = rest;
  return true;
}

bool CopyText(const std::u16string& text, WCHAR* out, int capacity) {
  // The terminator needs room too: a text of 12 characters takes a capacity of 13. When it does
  // not fit, the buffer is left untouched.
  if (out == nullptr || capacity <= 0 || text.size() + 1 > static_cast<std::size_t>(capacity)) return false;
  text.copy(out, text.size());
  out[text.size()] = 0;
  return true;
}

std::uint32_t ClientOf(const ScanSession* session) { return session != nullptr ? session->client_process_id : 0; }

// Runs the rest of a call under the client's token when asked to and it can
// be had.
class ClientToken {
 public:
  // A failed impersonation is not reported: active_ stays false and the call goes on under the
  // identity the thread already had.
  ClientToken(const ScanSession* session, bool wanted) {
    if (wanted && session != nullptr) {
      active_ = ImpersonateClient(session->client_process_id, session->client_thread_id) != 0;
    }
  }
  ~ClientToken() {
    // Reverting only after a success of its own keeps this object from ending an impersonation
    // that a caller set up.
    if (active_) win::RevertToSelf();
  }
  ClientToken(const ClientToken&) = delete;
  ClientToken& operator=(const ClientToken&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

// Maps a failed delete to a result code. A file or path that is not there counts as done, because
// the goal was that it be gone.
int ResultFromError(win::DWORD error) {
  switch (error) {
    case win::ERROR_SUCCESS:
    case win::ERROR_FILE_NOT_FOUND:
    case win::ERROR_PATH_NOT_FOUND:
      return kFileDone;
    case win::ERROR_ACCESS_DENIED:
      return kFileAccessDenied;
    case win::ERROR_SHARING_VIOLATION:
      return kFileSharingViolation;
    default:
      return kFileFailed;
  }
}

// The rename of `source` to `target` at the next restart. A scrambled copy
// must not be moved into place as it is: a plain copy of its bytes is
// scheduled instead and the scrambled one goes.
int ScheduleRenameAtRestart(ScanSession* session, const WCHAR* source, const WCHAR* target) {
  const WCHAR* to = HasNativePrefix(target) ? target : ParsePathPrefix(target, nullptr);
  if (!HasTempPrefix(source)) {
    const WCHAR* from = HasNativePrefix(source) ? source : ParsePathPrefix(source, nullptr);
    return ScheduleAtReboot(session, from, to, ClientOf(session));
  }
  WCHAR temp[kTempNameChars];
  if (MakeTempFileName(kCleanCopyPrefix, temp) != 0) return kFileFailed;
  // Skipping three characters drops the tag at the front of the name, so the host calls write this
  // copy as plain bytes. With the tag, the copy would be scrambled like its source.
  const WCHAR* plain = temp + 3;
  if (CopyFileThroughHost(session, source, plain, kCopyOverwrite) != kFileDone) {
    DeleteFilePlain(plain);
    return kFileFailed;
  }
  const int result = ScheduleAtReboot(session, plain, to, ClientOf(session));
  // One of the two copies goes either way. Once the move is scheduled it needs only the plain
  // copy; if scheduling fails, the source stays as the one holder of the bytes.
  if (result == kFileDoneAtRestart) {
    DeleteFilePlain(source);
  } else {
    DeleteFilePlain(plain);
  }
  return result;
}

}  // namespace

// With the tag taken off, an attachment path starts with a colon. In a path such as C:\x the colon
// comes second, so it does not match.
bool IsStreamPath(const WCHAR* path) {
  const WCHAR* rest = ParsePathPrefix(path, nullptr);
  return rest != nullptr && rest[0] == u':';
}

int ObjectExists(ScanSession* session, const WCHAR* path) {
  (void)session;
  if (path == nullptr) return 0;
  if (IsStreamPath(path)) {
    win::IStream* stream = win::GetCurrentAttachmentStream();
    if (stream == nullptr) return 0;
    // Only the presence of a stream matters here, so the reference is dropped at once.
    stream->Release();
    return 1;
  }
  std::u16string plain;
  if (!PlainPath(path, &plain)) return 0;
  // Directories have attributes as well, so a directory of that name also counts as existing and
  // makes MakeRenameTarget try another one.
  return win::GetFileAttributesW(plain.c_str()) != win::INVALID_FILE_ATTRIBUTES ? 1 : 0;
}

int DeleteFilePlain(const WCHAR* path) {
  std::u16string plain;
  if (!PlainPath(path, &plain)) return 0;
  // DeleteFileW refuses a read-only file, so the attributes are reset first. The outcome of the
  // reset is ignored, as the delete itself decides the result.
  win::SetFileAttributesW(plain.c_str(), win::FILE_ATTRIBUTE_NORMAL);
  return win::DeleteFileW(plain.c_str()) ? 1 : 0;
}

int TruncateFile(ScanSession* session, const WCHAR* path) {
  if (path == nullptr) return 0;
  const HostFile file = HostOpenFile(session, path, win::OPEN_EXISTING);
  if (file == kHostFileInvalid) return 0;
  char none = 0;
  // A write of zero bytes ends the file at the current position, so moving to 0 first empties it.
  HostSeek(session, file, 0, 0);
  const bool cut = HostWrite(session, file, &none, 0) == 0;
  HostCloseFile(session, file);
  return cut ? 1 : 0;
}

int CopyFileThroughHost(ScanSession* session, const WCHAR* source, const WCHAR* target, std::uint32_t flags) {
  if (source == nullptr || target == nullptr) return kFileFailed;
  // Must be asked before the target is opened, since OPEN_ALWAYS creates a missing file. After a
  // failed copy it tells a file made here, which is deleted, from one that was there before, which
  // is kept.
  const bool existed = ObjectExists(session, target) != 0;
  if ((flags & kCopyOverwrite) == 0 && existed) return kFileFailed;
  std::uint32_t size = kCopyBufferSize;
  void* buffer = HostAlloc(session, size);
  if (buffer == nullptr) {
    size = kCopyBufferFallback;
    buffer = HostAlloc(session, size);
    if (buffer == nullptr) return kFileFailed;
  }
  bool ok = false;
  const HostFile from = HostOpenReadOnly(session, source);
  if (from != kHostFileInvalid) {
    const HostFile to = HostOpenFile(session, target, win::OPEN_ALWAYS);
    if (to != kHostFileInvalid) {
      ok = true;
      std::uint32_t remaining = HostFileSize(session, from);
      // The error value is the largest 32-bit number; taken as a size, it would send the loop
      // after almost 4 GB.
      if (remaining == win::INVALID_FILE_SIZE) ok = false;
      while (ok && remaining > 0) {
        // A source of 300 KB goes through the 128 KB buffer in pieces of 128, 128 and 44 KB. A
        // short read or write ends the loop as a failure.
        const std::uint32_t piece = remaining < size ? remaining : size;
        ok = HostRead(session, from, buffer, piece) == static_cast<std::int32_t>(piece) &&
             HostWrite(session, to, buffer, piece) == static_cast<std::int32_t>(piece);
        remaining -= piece;
      }
      // The target may have been longer than the source.
      if (ok) ok = HostWrite(session, to, buffer, 0) == 0;
      HostCloseFile(session, to);
    }
    HostCloseFile(session, from);
  }
  HostFree(session, buffer);
  // A half-written file of our own making would pass for a copy.
  if (!ok && !existed) DeleteFilePlain(target);
  return ok ? kFileDone : kFileFailed;
}

// The name needs room for kTempNameChars characters and is left empty on failure. It keeps its tag
// here, unlike the copy made in ScheduleRenameAtRestart.
int MakeTempCopy(ScanSession* session, const WCHAR* path, WCHAR* name) {
  if (name == nullptr) return 0;
  if (MakeTempFileName(kCleanCopyPrefix, name) != 0) {
    name[0] = 0;
    return 0;
  }
  if (CopyFileThroughHost(session, path, name, kCopyOverwrite) != kFileDone) {
    DeleteTempFile(name);
    name[0] = 0;
    return 0;
  }
  return 1;
}

int MakeRenameTarget(ScanSession* session, const WCHAR* path, WCHAR* name, int capacity, WCHAR letter) {
  if (path == nullptr || name == nullptr || capacity <= 0) return 0;
  name[0] = 0;
  const std::u16string text(path);
  std::size_t dot = std::u16string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A separator forgets earlier dots, so only one in the last path component counts: C:\a.b\file
    // has no extension and gives 0.
    if (text[i] == u'\\' || text[i] == u'/') dot = std::u16string::npos;
    else if (text[i] == u'.') dot = i;
  }
  if (dot == std::u16string::npos) return 0;
  // The letter goes in front of the old extension: with V, report.exe becomes report.Vexe.
  const std::u16string head = text.substr(0, dot + 1) + letter;
  const std::u16string tail = text.substr(dot + 1);
  std::u16string candidate = head + tail;
  if (ObjectExists(session, candidate.c_str()) == 0) return CopyText(candidate, name, capacity) ? 1 : 0;
  for (int n = 0; n < 100; ++n) {
    // When that name is taken, two digits follow the letter, from report.V00exe to report.V99exe.
    // If all are in use the function gives 0 and the name stays empty.
    const WCHAR digits[3] = {static_cast<WCHAR>(u'0' + n / 10), static_cast<WCHAR>(u'0' + n % 10), 0};
    candidate = head + digits + tail;
    if (ObjectExists(session, candidate.c_str()) == 0) return CopyText(candidate, name, capacity) ? 1 : 0;
  }
  return 0;
}

int RenameToV(ScanSession* session, const WCHAR* path, WCHAR* name, int capacity) {
  if (MakeRenameTarget(session, path, name, capacity, u'V') == 0) return kFileFailed;
  // CREATE_NEW fails if someone took the name after MakeRenameTarget looked. The empty file it
  // leaves reserves the name until the content is copied in.
  const HostFile file = HostOpenFile(session, name, win::CREATE_NEW);
  if (file == kHostFileInvalid) {
    const bool denied = session != nullptr ? (session->last_open == kOpenStatusDeniedReadOnly ||
                                              session->last_open == kOpenStatusDeniedReadWrite)
                                           : win::GetLastError() == win::ERROR_ACCESS_DENIED;
    return denied ? kFileAccessDenied : kFileFailed;
  }
  HostCloseFile(session, file);
  return kFileDone;
}

int DeleteObjectFile(ScanSession* session, const WCHAR* path, std::uint32_t flags) {
  if (path == nullptr) return kFileFailed;
  if (IsStreamPath(path)) return DeleteCurrentAttachment() ? kFileDone : kFileFailed;
  const bool native = HasNativePrefix(path);
  const WCHAR* rest = ParsePathPrefix(path, nullptr);
  // Covers the rest of the function, including the scheduling at its end; the attachment case
  // above returns before the token is taken.
  ClientToken token(session, (flags & kFileClientToken) != 0);

  if ((flags & kDeleteAutostartRefs) != 0) {
    WCHAR dos[win::MAX_PATH];
    // The client's id is passed only when the thread is not already running as the client. If no
    // DOS path can be had, the native name is used with its prefix.
    if (native && DevicePathToDosPathAs(rest, dos, win::MAX_PATH, token.active() ? 0 : ClientOf(session))) {
      RemoveAutostartRefs(session, dos);
    } else {
      RemoveAutostartRefs(session, native ? path : rest);
    }
  }

  bool deleted;
  if (native) {
    SetFileAttributesNative(rest, win::FILE_ATTRIBUTE_NORMAL);
    deleted = DeleteFileNative(rest) != 0;
  } else {
    win::SetFileAttributesW(rest, win::FILE_ATTRIBUTE_NORMAL);
    deleted = win::DeleteFileW(rest) != 0;
  }
  int result = deleted ? kFileDone : ResultFromError(win::GetLastError());
  // Only a file that another process holds waits for the next start. Access
  // denied here comes from the file system (permissions, an immutable file,
  // a read-only mount), and the next start meets it again.
  if (result == kFileSharingViolation && (flags & kFileAtRestartFallback) != 0) {
    // Emptied only once its deletion is scheduled: a failed scheduling
    // leaves the file as it was.
    result = ScheduleAtReboot(session, native ? path : rest, nullptr, ClientOf(session));
    // Once emptied, the file has lost its content, so the result rises from done at restart to
    // done. If it cannot be emptied, the caller still learns that a restart is needed.
    if (result == kFileDoneAtRestart && TruncateFile(session, path) != 0) result = kFileDone;
  }
  return result;
}

int RenameObjectFile(ScanSession* session, const WCHAR* path, WCHAR* new_name, int capacity, std::uint32_t flags) {
  if (path == nullptr || new_name == nullptr || capacity <= 0) return kFileFailed;
  if (IsStreamPath(path)) return RenameCurrentAttachment(new_name, capacity) ? kFileDone : kFileFailed;
  ClientToken token(session, (flags & kFileClientToken) != 0);
  bool created = false;
  if ((flags & kRenameMakeVName) != 0) {
    const int made = RenameToV(session, path, new_name, capacity);
    if (made < kFileDone) return made;
    created = true;
  }
  // Stops once the name is settled: nothing is copied and the original stays in place.
  if ((flags & kRenameNameOnly) != 0) return kFileDone;
  if (new_name[0] == 0) return kFileFailed;

  // The placeholder from RenameToV exists by now but is this call's own file, so it must not count
  // as an earlier one; otherwise a failed delete would leave the copy behind.
  const bool existed_before = !created && ObjectExists(session, new_name) != 0;
  HostSetAttributes(new_name, win::FILE_ATTRIBUTE_NORMAL);
  int result;
  if (CopyFileThroughHost(session, path, new_name, kCopyOverwrite) != kFileDone) {
    // The last open status tells a file in use from a refused one. Without a session the reason is
    // unknown and the result is a plain failure.
    const std::uint32_t status = session != nullptr ? session->last_open : kOpenStatusOther;
    if (status == kOpenStatusSharing) {
      result = (flags & kFileAtRestartFallback) != 0 ? ScheduleRenameAtRestart(session, path, new_name)
                                                       : kFileSharingViolation;
    } else if (status == kOpenStatusDeniedReadOnly || status == kOpenStatusDeniedReadWrite) {
      result = kFileAccessDenied;
    } else {
      result = kFileFailed;
    }
    // An unused placeholder is removed, but a scheduled rename keeps it so that the name stays
    // reserved until the restart.
    if (created && result != kFileDoneAtRestart) DeleteFilePlain(new_name);
    return result;
  }
  // Bytes copied into the current attachment count once its message holds
  // them.
  if (IsStreamPath(new_name) && !CommitCurrentAttachment()) return kFileFailed;
  // Runs only after a complete copy, so a failed copy leaves the original untouched. Just the
  // restart flag is passed: a client token taken above is still in force, and autostart references
  // are left alone.
  result = DeleteObjectFile(session, path, kFileAtRestartFallback);
  // The original is still there: the new copy goes again, unless the target
  // was a file of its own before (the original that a cleaned copy replaced).
  if (result < kFileDone && !existed_before) DeleteFilePlain(new_name);
  return result;
}

}  // namespace orvex
