// Update packages for the update module's tests: the signed content of an
// INI header, the marker and a payload, signed with the build's key or
// another. The test defines ORVEX_TEST_SIGNING_KEY (the build's private key
// file, empty when the build has none).
#pragma once

#include <string>

#include "common/codecs.h"
#include "common/signed_files.h"
#include "tests/support/pgp_signer.h"

namespace orvex::testing {

inline std::string PackageContent(const std::string& keys, const std::string& payload, bool good_crc = true,
                                  std::size_t filler = 0) {
  std::uint32_t crc = payload.empty() ? 0 : Crc32Update(payload.data(), payload.size(), 0);
  if (!good_crc) crc ^= 1;
  std::string text = std::string(filler, ' ') + "[update_info]\r\n" + keys + "filesize=" +
                     std::to_string(payload.size()) + "\r\ncrc=" + std::to_string(crc) + "\r\n";
  text += std::string("[update_data]\r\n\x1A", 16) + std::string(1, '\0') + payload;
  return text;
}

inline std::string Signed(const std::string& content, bool build_key = true) {
  Bytes bytes(content.begin(), content.end());
  Bytes file;
  if (build_key) {
    TestSigningKey key(ORVEX_TEST_SIGNING_KEY, BuiltInSigningKeyCreated());
    file = SignedFile(key, bytes);
  } else {
    TestSigningKey other;
    file = SignedFile(other, bytes);
  }
  return std::string(file.begin(), file.end());
}

}  // namespace orvex::testing
