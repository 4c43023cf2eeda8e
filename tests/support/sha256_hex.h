// The SHA-256 of bytes in lower-case hex: the key our sample-submission
// module gives a sample. Links OpenSSL's libcrypto.
#pragma once

#include <openssl/sha.h>

#include <string>

namespace orvex::testing {

inline std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  return hex;
}

}  // namespace orvex::testing
