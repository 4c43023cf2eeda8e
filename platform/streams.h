// A minimal COM-like byte stream (the members of IStream that the engine
// host uses) and the process-wide current attachment stream: the mailbox
// scan sets it while it holds an attachment open, and engine paths that
// begin with ":" read and write it.
#pragma once

#include "platform/modules.h"  // HRESULT, S_OK, E_INVALIDARG, E_FAIL
#include "platform/wintypes.h"

namespace win {

union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  };
  ULONGLONG QuadPart;
};
static_assert(sizeof(ULARGE_INTEGER) == 8);

constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001u);
constexpr HRESULT STG_E_ACCESSDENIED = static_cast<HRESULT>(0x80030005u);
constexpr HRESULT STG_E_MEDIUMFULL = static_cast<HRESULT>(0x80030070u);

constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;

constexpr DWORD STGTY_STREAM = 2;
constexpr DWORD STATFLAG_DEFAULT = 0;
constexpr DWORD STATFLAG_NONAME = 1;

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
static_assert(sizeof(GUID) == 16);

// As documented; pwcsName stays null here (streams have no names).
struct STATSTG {
  LPWSTR pwcsName;
  DWORD type;
  ULARGE_INTEGER cbSize;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  DWORD grfMode;
  DWORD grfLocksSupported;
  GUID clsid;
  DWORD grfStateBits;
  DWORD reserved;
};

class IStream {
 public:
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  // Reads up to `count` bytes at the seek pointer; S_OK, with fewer bytes
  // at the end of the stream.
  virtual HRESULT Read(void* buffer, ULONG count, ULONG* read) = 0;
  virtual HRESULT Write(const void* buffer, ULONG count, ULONG* written) = 0;
  virtual HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* new_position) = 0;
  virtual HRESULT SetSize(ULARGE_INTEGER size) = 0;
  virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;

 protected:
  virtual ~IStream() = default;
};

// A growable stream in memory, with one reference; its bytes start as a
// copy of `data`.
IStream* CreateMemoryStream(const void* data = nullptr, ULONG size = 0);

// The current attachment stream (null when none). Setting takes a
// reference and drops the previous one; the getter hands out a new
// reference the caller releases.
void SetCurrentAttachmentStream(IStream* stream);
IStream* GetCurrentAttachmentStream();

}  // namespace win
