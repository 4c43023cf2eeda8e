// Named streams of files ("C:\dir\file.txt:name", "...:name:$DATA").
//
// A named stream is the extended attribute "user.orvex.stream.<name>" of its
// file (the name in UTF-8), so it goes wherever the file's inode goes and
// NtQueryInformationFile(FileStreamInformation) lists it. Stream names are
// found exactly first and then without regard to case, as file names are.
//
// An open stream is a buffer loaded from the attribute; every handle of one
// process on the same stream shares that buffer, so they see each other's
// writes at once. The buffer reaches the attribute on FlushFileBuffers and
// on CloseHandle; a failed store fails that call with its error. Other
// processes see the stream as last stored.
//
// Files.h's functions take these handles like any file handle; this header
// is the layer's own.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/handles.h"
#include "platform/wintypes.h"

namespace win {

// Prefix of the extended attributes that hold named streams.
inline constexpr char kStreamAttributePrefix[] = "user.orvex.stream.";
// Linux stores no attribute value larger than this (XATTR_SIZE_MAX); file
// systems may allow less (ext4 about one block), which a store reports.
inline constexpr std::size_t kMaxStreamBytes = 65536;

enum class StreamPathKind {
  kPlain,        // no stream part: the path names a file or folder
  kMainStream,   // "file::$DATA": the file itself
  kNamedStream,  // "file:name" or "file:name:$DATA"
};

// Splits a Windows path into its file and stream parts. The colon of a
// drive ("C:") and "\\.\" device paths are never stream separators. A type
// other than "$DATA", an empty name without a type, or a name with ':'
// fail with ERROR_INVALID_NAME; a name too long for an attribute name with
// ERROR_FILENAME_EXCED_RANGE. On kPlain, `base` is the whole path.
DWORD SplitStreamPath(std::u16string_view path, StreamPathKind* kind, std::u16string* base,
                      std::u16string* name);

// Whether the named stream exists on the file at `linux_path`;
// ERROR_SUCCESS, ERROR_NOT_SUPPORTED without user attributes, or another
// status. `attribute` gets the attribute's name when it exists.
DWORD FindStream(const std::string& linux_path, std::u16string_view name, bool* exists,
                 std::string* attribute = nullptr);

// Removes the named stream; ERROR_FILE_NOT_FOUND when there is none.
// Buffers of this process's open handles on it are dropped, so a later
// close does not bring it back.
DWORD RemoveStream(const std::string& linux_path, std::u16string_view name);

// Text that tells a stream from its file's other streams in the sharing
// records; the same for every spelling of the name.
std::string StreamShareKey(std::u16string_view name);

struct StreamData;

// The kernel object behind a handle of a named stream.
class StreamFile : public KernelObject {
 public:
  ~StreamFile() override;

  // Opens the file at `linux_path` to reach its stream `name`; `access` is
  // the mapped (specific) access. `*exists` says whether the stream is
  // there; when not, Create() makes it. Nothing is changed on disk yet.
  static DWORD Open(const std::string& linux_path, std::u16string_view name, DWORD access,
                    std::shared_ptr<StreamFile>* out, bool* exists);

  // Stores an empty stream now (so it is listed and other opens find it).
  DWORD Create();
  // Empties the stream and stores that now.
  DWORD Truncate();

  // StreamShareKey of its name.
  const std::string& ShareKey() const { return share_key_; }
  dev_t Device() const { return dev_; }
  ino_t Inode() const { return ino_; }
  DWORD Access() const { return access_; }
  // Keeps an object alive as long as the handle (the sharing record).
  void HoldShare(std::shared_ptr<void> hold) { share_hold_ = std::move(hold); }
  void SetDeleteOnClose(bool on) { delete_on_close_ = on; }

  BOOL Read(void* buffer, DWORD count, DWORD* done);
  BOOL Write(const void* buffer, DWORD count, DWORD* done);
  // Moves the position; ERROR_NEGATIVE_SEEK before the start, and
  // ERROR_INVALID_PARAMETER past 4 GB when `within_32_bits` (no move then).
  DWORD Seek(LONGLONG distance, DWORD method, bool within_32_bits, LONGLONG* position);
  ULONGLONG Size() const;
  BOOL SetEnd();
  BOOL Flush();
  // The file's own times.
  BOOL Times(FILETIME* creation, FILETIME* access, FILETIME* write) const;

  DWORD OnClose() override;

 private:
  StreamFile() = default;
  DWORD Store();  // with the data's lock held

  int fd_ = -1;  // the file, for the attribute calls
  std::string linux_path_;
  std::u16string name_;
  std::string share_key_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  DWORD access_ = 0;
  bool delete_on_close_ = false;
  LONGLONG position_ = 0;
  std::shared_ptr<StreamData> data_;
  std::shared_ptr<void> share_hold_;
};

// The stream object behind `handle`, or null (the last error untouched).
std::shared_ptr<StreamFile> StreamFileOf(HANDLE handle);

}  // namespace win
