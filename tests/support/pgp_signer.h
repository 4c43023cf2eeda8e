// A test signer for signed data files: old-format OpenPGP packets (literal
// data, a version-3 DSA/SHA-1 signature, a one-pass packet), signed with a
// key the test makes with libcrypto or the build's own key pair. Every piece
// is separate so that tests can build the bad variants.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/signed_files.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace orvex::testing {

using Bytes = std::vector<std::uint8_t>;

class TestSigningKey {
 public:
  // A fresh DSA-1024/160 key pair; `created` goes into its key id.
  explicit TestSigningKey(std::uint32_t created = 0x5F000000u);
  // The private key in a PEM file, e.g. the build's; valid() tells whether
  // it could be read.
  TestSigningKey(const std::string& pem_path, std::uint32_t created);
  ~TestSigningKey();
  TestSigningKey(const TestSigningKey&) = delete;
  TestSigningKey& operator=(const TestSigningKey&) = delete;

  bool valid() const { return key_ != nullptr; }
  const DsaPublicKey& public_key() const { return public_key_; }
  // r and s (big-endian, minimal) of a signature over a 20-byte digest.
  void Sign(const std::uint8_t digest[20], Bytes* r, Bytes* s) const;

 private:
  void ReadPublicKey(std::uint32_t created);
  EVP_PKEY* key_ = nullptr;
  DsaPublicKey public_key_ = {};
};

// One old-format packet; length_type -1 takes the smallest that fits.
Bytes OldPacket(int tag, const Bytes& body, int length_type = -1);
// Literal data: format byte 'b', the name, the date, the payload.
Bytes LiteralBody(const std::string& name, std::uint32_t date, const Bytes& payload);
// A two-byte bit count and the bytes of a big-endian number (leading zeros
// dropped); bits_override replaces the count when >= 0.
Bytes Mpi(const Bytes& value, int bits_override = -1);

struct SignatureFields {
  std::uint8_t version = 3;
  Bytes hashed = {0x00, 0x5F, 0x10, 0x20, 0x30};  // binary document, a creation time
  std::uint8_t key_id[8] = {};
  std::uint8_t public_key_algorithm = kPgpAlgorithmDsa;
  std::uint8_t hash_algorithm = kPgpHashSha1;
  Bytes r_mpi, s_mpi;
};
Bytes SignatureBody(const SignatureFields& fields);

// SHA-1 of the payload then the hashed material: what a version-3 signature signs.
void SignedDigest(const Bytes& payload, const Bytes& hashed, std::uint8_t digest[20]);
// A correct signature by `key` over `payload`, as fields to alter.
SignatureFields SignFields(const TestSigningKey& key, const Bytes& payload);

// A good file: [one-pass packet] literal packet, signature packet.
Bytes SignedFile(const TestSigningKey& key, const Bytes& payload, bool one_pass = false);

}  // namespace orvex::testing
