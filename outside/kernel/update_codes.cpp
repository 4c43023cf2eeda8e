// The host codes the update module asks the service: the control centre's
// questions, the module key, the module state, the immediate-run profile,
// the network questions and the configuration files an update brings.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/profiles.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/signed_files.h"
#include "common/strings.h"
#include "outside/kernel/kernel_service.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace orvex::kernel {

namespace {

constexpr DWORD kUserAgentTail = 5;
constexpr DWORD kMayConnect = 7;
constexpr char kProductText[] = "Orvex kernel service";
// The most a credential prompt's reply carries.
constexpr DWORD kCredentialReplyLimit = 4000;

// Reads a UTF-16 little-endian text at a byte offset within a request block. It is assembled byte
// by byte, so the offset need not be aligned, and it ends at a zero unit, at the end of the block
// or after 2047 units.
std::u16string TextAt(const void* in, DWORD in_length, std::uint32_t offset) {
  std::u16string text;
  const auto* bytes = static_cast<const std::uint8_t*>(in);
  for (std::uint32_t i = offset; i + 1 < in_length && text.size() < 2047; i += 2) {
    const char16_t c = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
    if (!c) break;
    text.push_back(c);
  }
  return text;
}

}  // namespace

// Answers one host code per call. The return value says whether the question could be dealt with,
// while *result carries the answer itself, so a "no" can come with kStatusOk. Each case checks the
// arguments it depends on, as the codes differ in which of them they need; an unknown code returns
// kStatusNotHandled.
DWORD KernelService::HostUpdateCode(LoadedModule& module, DWORD code, const void* in, DWORD in_length, void* out,
                                    DWORD* out_length, DWORD* result) {
  switch (code) {
    case kHostCredentialPrompt: {
      // The control centre runs its user name and password prompt for the
      // module (message 5, the same host code) and hands back both texts;
      // without one the prompt fails. The password is passed on, never
      // journaled.
      if (!in || in_length < 20 || !result) return Refuse(module, code, kStatusBadArgument, "no request");
      // Without a buffer or its length the capacity is 0, and the module learns only the answer,
      // not the texts.
      const DWORD capacity = out && out_length ? std::min<DWORD>(*out_length, kCredentialReplyLimit) : 0;
      DWORD given = capacity, answer = 0;
      if (CallControlCentre(module.id, code, in, in_length, out, &given, &answer) != kStatusOk) return kStatusFailed;
      *result = answer;
      // The length reported back is capped at the capacity passed in, whatever the control centre
      // claims, and is 0 when the prompt was answered with zero.
      if (out_length) *out_length = answer ? std::min(given, capacity) : 0;
      return kStatusOk;
    }
    case kHostAskUpdate: {
      // The question goes to the user at the control centre as message 6;
      // without one it is declined.
      if (!in || in_length < 20) return Refuse(module, code, kStatusBadArgument, "no request");
      std::uint32_t head[5];
      std::memcpy(head, in, sizeof(head));
      // The fourth and fifth header words are byte offsets of two texts in the same block; they
      // are shown as one message with a line break between them.
      const std::u16string text = TextAt(in, in_length, head[3]) + u"\n" + TextAt(in, in_length, head[4]);
      std::uint32_t reply = 0;
      const DWORD status = SendModuleMessage(module, 0x24, 7, code, text, &reply);
      // Only an explicit yes gives 1. A message that could not be delivered counts as a no, and
      // the call still succeeds, so the module sees a declined update and not an error.
      if (result) *result = status == kStatusOk && reply == kAnswerYes ? 1 : 0;
      return kStatusOk;
    }
    case kHostModuleKey: {
      if (!in || in_length < 4 || !result) return Refuse(module, code, kStatusBadArgument, "no mode");
      std::uint32_t writable;
      std::memcpy(&writable, in, 4);
      const std::u16string path = std::u16string(ProfileStore::kModulesKey) + u"\\" + module.key + u"\\Settings";
      win::HKEY key = 0;
      // Write mode creates a missing key, whereas read mode fails on one, so a module that only
      // looks leaves no empty key behind. The open key passes to the module through *result and is
      // not closed here.
      const LONG status = writable ? RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, path.c_str(), &key,
                                                     win::KEY_READ | win::KEY_WRITE)
                                   : win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, path.c_str(), 0, win::KEY_READ, &key);
      if (status != 0) return kStatusFailed;
      *result = key;
      return kStatusOk;
    }
    case kHostModuleState: {
      if (!out || !out_length || *out_length < 4) return kStatusBadArgument;
      // The state is the constant 1 for every module; nothing is looked up.
      const std::uint32_t one = 1;
      std::memcpy(out, &one, 4);
      *out_length = 4;
      return kStatusOk;
    }
    case kHostImmediateProfile: {
      if (!out || !out_length || *out_length < 2) return kStatusBadArgument;
      WCHAR profile[256] = {};
      ProfileGetCurrent(module.key.c_str(), profile, 256);
      // The buffer length is in bytes, the capacity in 16-bit characters: 100 bytes hold 50, and
      // more than 512 bytes are not used. The length returned covers this whole capacity, not just
      // the profile name.
      const DWORD capacity = std::min<DWORD>(*out_length / 2, 256);
      CopyString(static_cast<WCHAR*>(out), profile, static_cast<int>(capacity));
      *out_length = capacity * 2;
      if (result) *result = 1;
      return kStatusOk;
    }
    case kHostNetwork: {
      if (!in || in_length < sizeof(std::uint32_t) + sizeof(void*))
        return Refuse(module, code, kStatusBadArgument, "no question");
      std::uint32_t sub;
      void* data;
      std::memcpy(&sub, in, 4);
      std::memcpy(&data, static_cast<const std::uint8_t*>(in) + sizeof(void*), sizeof(data));
      if (!data) return kStatusBadArgument;
      if (sub == kUserAgentTail) {
        // strncpy fills the rest of the 127 bytes with zeros and the next line sets the last one,
        // so the module's buffer must have room for 128 bytes, however short the text is.
        std::strncpy(static_cast<char*>(data), kProductText, 127);
        static_cast<char*>(data)[127] = 0;
        if (result) *result = 1;
        return kStatusOk;
      }
      if (sub == kMayConnect) {
        // {host name of 256 bytes, answer}: no host is refused.
        std::uint32_t no = 0;
        // The answer lies right behind the 256 bytes of the host name, which is not read at all.
        std::memcpy(static_cast<std::uint8_t*>(data) + 256, &no, 4);
        if (result) *result = 1;
        return kStatusOk;
      }
      return kStatusNotHandled;
    }
    case kHostConfigFile: {
      const std::u16string path = TextAt(in, in_length, 0);
      if (path.empty()) return Refuse(module, code, kStatusBadArgument, "no file");
      // A file that cannot be opened yields no bytes and is refused below together with the
      // unsigned ones.
      std::ifstream file(win::WindowsToLinuxPath(path), std::ios::binary);
      const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      const std::uint8_t* payload = nullptr;
      std::size_t payload_size = 0;
      // Only signed data is kept: a configuration file is the product's.
      if (bytes.empty() || VerifySignedBlob(bytes.data(), bytes.size(), &payload, &payload_size) != 0)
        return Refuse(module, code, kStatusFailed, "configuration file not signed");
      WCHAR install[260];
      if (!ReadInstallDir(install, 260)) return kStatusFailed;
      std::u16string folder = install;
      if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
      folder += u"config";
      // The result is not checked because the folder usually exists already; if it could not be
      // created, the copy below fails and reports it.
      win::CreateDirectoryW(folder.c_str(), nullptr);
      // Only the last part of the path is kept, with either kind of slash: "C:\tmp\a.cfg" ends up
      // as "config\a.cfg" under the installation folder.
      const std::size_t slash = path.find_last_of(u"\\/");
      const std::u16string target = folder + u"\\" + path.substr(slash == std::u16string::npos ? 0 : slash + 1);
      // FALSE lets the copy replace a file of the same name, so an update can renew an existing
      // configuration.
      if (!win::CopyFileW(path.c_str(), target.c_str(), win::FALSE)) return kStatusFailed;
      Journal("module %s: configuration file %s kept", win::Utf8FromWide(module.key).c_str(),
              win::Utf8FromWide(target).c_str());
      return kStatusOk;
    }
    default:
      return kStatusNotHandled;
  }
}

}  // namespace orvex::kernel
