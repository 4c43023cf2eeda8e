/*
 * Takes an update package apart in memory and lets its payload out only after the checks. The
 * header is first written to a temporary file, because the INI functions read from files; the size
 * and CRC found there are then held against the payload, followed by the signature unless the
 * caller skips it. ReadUpdatePackage owns the temporary file until it returns 0 to a caller that
 * asked for the path; on the other ways out it deletes the file.
 */
#include "plugins/fetch/update_packages.h"

#include <cstring>
#include <vector>

#include "common/codecs.h"
#include "common/signed_files.h"
#include "common/strings.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/ini_files.h"
#include "platform/paths.h"
#include "plugins/fetch/transfers.h"
#include "plugins/fetch/update_install.h"

namespace orvex::fetch {

namespace {

// Recognised by its address, not its text: a caller has to pass kNoPayloadTarget itself, as an
// equal string elsewhere would be taken for a path.
const WCHAR kNoTargetMark[] = u"<no target>";
constexpr char kHeaderStart[] = "[update_info]";
// Thirteen characters, CR LF, 0x1A and a zero make 17 bytes. The zero is part of the marker, so
// sizeof gives the full length to compare and to skip.
constexpr char kMarker[17] = {'[', 'u', 'p', 'd', 'a', 't', 'e', '_', 'd', 'a', 't', 'a', ']', '\r', '\n', 0x1A, 0x00};
constexpr std::size_t kHeaderOnlyBytes = 65536;

bool WriteAll(const WCHAR* path, const std::uint8_t* data, std::size_t size) {
  HANDLE file = OpenFileRetry(path, win::GENERIC_WRITE, 0, win::CREATE_ALWAYS,
                              win::FILE_ATTRIBUTE_NORMAL | win::FILE_FLAG_WRITE_THROUGH);
  if (file == win::INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // A short write counts as a failure, and the partial file is removed below, so a target is left
  // complete or not at all.
  bool ok = win::WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr) && written == size;
  win::CloseHandle(file);
  if (!ok) DeleteFileRetry(path);
  return ok;
}

}  // namespace

const WCHAR* const kNoPayloadTarget = kNoTargetMark;

int ReadUpdatePackage(const WCHAR* package, const WCHAR* payload_target, WCHAR* header_copy, int header_capacity,
                      bool skip_signature) {
  if (header_copy && header_capacity > 0) header_copy[0] = 0;
  HANDLE file = OpenFileRetry(package, win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                              win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL);
  if (file == win::INVALID_HANDLE_VALUE) return 1;
  DWORD size = win::GetFileSize(file, nullptr);
  if (size == 0xFFFFFFFFu) {
    win::CloseHandle(file);
    return 1;
  }
  // For the header alone a 200000-byte package is read up to byte 65536. The marker has to lie
  // within that part too, or the result is 2.
  std::size_t wanted = payload_target ? size : std::min<std::size_t>(size, kHeaderOnlyBytes);
  std::vector<std::uint8_t> bytes;
  try {
    bytes.resize(wanted);
  } catch (const std::bad_alloc&) {
    win::CloseHandle(file);
    return 12;
  }
  DWORD got = 0;
  bool read = win::ReadFile(file, bytes.data(), static_cast<DWORD>(wanted), &got, nullptr) && got == wanted;
  win::CloseHandle(file);
  if (!read) return 1;

  // The header's '[' and, from there, the marker.
  const std::uint8_t* begin = bytes.data();
  const std::uint8_t* end = begin + bytes.size();
  const std::uint8_t* header = nullptr;
  // The header need not be at the start of the file. An empty or too short file never enters the
  // loop and gives 2.
  for (const std::uint8_t* p = begin; p + 13 <= end; ++p)
    if (*p == '[' && std::memcmp(p, kHeaderStart, 13) == 0) {
      header = p;
      break;
    }
  if (!header) return 2;
  const std::uint8_t* marker = nullptr;
  // Searched from the header on, so a marker in front of it does not count.
  for (const std::uint8_t* p = header; p + sizeof(kMarker) <= end; ++p)
    if (*p == '[' && std::memcmp(p, kMarker, sizeof(kMarker)) == 0) {
      marker = p;
      break;
    }
  if (!marker) return 2;

  // The copy stays in the installation's own temporary folder.
  WCHAR temp_name[260];
  if (!FetchTempFile(u"OSFX", temp_name, 260)) return 3;
  // The copy ends just before the marker, so it holds plain INI text.
  if (!WriteAll(temp_name, header, static_cast<std::size_t>(marker - header))) {
    DeleteFileRetry(temp_name);
    return 3;
  }
  if (header_copy) CopyString(header_copy, temp_name, header_capacity);
  // Also called with 0, to clear up after a success whose header nobody wants.
  auto fail = [&](int result) {
    // The header copy goes with a failure; the caller has nothing to delete.
    DeleteFileRetry(temp_name);
    if (header_copy && header_capacity > 0) header_copy[0] = 0;
    return result;
  };
  if (!payload_target) return header_copy ? 0 : fail(0);

  const std::uint8_t* payload = marker + sizeof(kMarker);
  const win::UINT filesize = win::GetPrivateProfileIntW(u"update_info", u"filesize", 0, temp_name);
  // A missing crc reads as 0xFFFFFFFF and a missing filesize as 0. With both missing the CRC
  // counts as 0, the two differ, and the result is 2.
  const win::UINT crc = win::GetPrivateProfileIntW(u"update_info", u"crc", -1, temp_name);
  // More bytes than filesize are allowed: with 1000 left and a filesize of 900 the last 100 are
  // neither in the CRC nor written.
  if (static_cast<std::size_t>(end - payload) < filesize) return fail(2);
  if ((filesize ? Crc32Update(payload, filesize, 0) : 0u) != crc) return fail(2);
  if (!skip_signature) {
    const std::uint8_t* signed_payload = nullptr;
    std::size_t signed_size = 0;
    // Verified over the whole file from its first byte, not over the payload alone.
    if (VerifySignedBlob(bytes.data(), bytes.size(), &signed_payload, &signed_size) != 0) return fail(11);
  }
  if (payload_target != kNoPayloadTarget && !WriteAll(payload_target, payload, filesize)) return fail(3);
  // A caller that takes no copy gets none left behind.
  return header_copy ? 0 : fail(0);
}

}  // namespace orvex::fetch
