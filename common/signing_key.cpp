// The built-in key: the constants come from the key file the build was given
// (or the key pair it made), never from a setting, since whoever could write
// a setting could make any file trusted.
#include <cstring>

#include "common/signed_files.h"
#include "signing_key_data.inc"

namespace orvex {
namespace {

DsaPublicKey MakeBuiltInKey() {
  DsaPublicKey key;
  std::memcpy(key.key_id, kSigningKeyId, sizeof key.key_id);
  std::memcpy(key.p, kSigningKeyP, sizeof key.p);
  std::memcpy(key.q, kSigningKeyQ, sizeof key.q);
  std::memcpy(key.g, kSigningKeyG, sizeof key.g);
  std::memcpy(key.y, kSigningKeyY, sizeof key.y);
  return key;
}

}  // namespace

const DsaPublicKey& BuiltInSigningKey() {
  static const DsaPublicKey key = MakeBuiltInKey();
  return key;
}

std::uint32_t BuiltInSigningKeyCreated() { return kSigningKeyCreated; }

int VerifySignedBlob(const void* data, std::size_t size, const std::uint8_t** payload,
                     std::size_t* payload_length) {
  return VerifySignedBlobWithKey(data, size, BuiltInSigningKey(), payload, payload_length);
}

}  // namespace orvex
