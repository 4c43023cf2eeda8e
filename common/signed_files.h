// Signed data files: an OpenPGP message in the old packet format holding a
// literal data packet and a version-3 DSA/SHA-1 signature by one fixed key.
// The system only verifies; it never signs. Nothing here allocates copies of
// the caller's data, and nothing outside [data, data + size) is ever read.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace orvex {

constexpr int kSignedVerified = 0;
constexpr int kSignedParseError = 1;
constexpr int kSignedNoSignature = 2;
constexpr int kSignedBadSignature = 3;
constexpr int kSignedWrongAlgorithm = 4;

constexpr std::uint8_t kPgpAlgorithmDsa = 17;
constexpr std::uint8_t kPgpHashSha1 = 2;

// A DSA public key as the signer's OpenPGP key packet gives it: big-endian
// numbers at their full widths (shorter values are left-padded with zeros).
struct DsaPublicKey {
  std::uint8_t key_id[8];
  std::uint8_t p[128];
  std::uint8_t q[20];
  std::uint8_t g[128];
  std::uint8_t y[128];
};
static_assert(sizeof(DsaPublicKey) == 412);

// The key that signs the system's data files, compiled in by the build.
const DsaPublicKey& BuiltInSigningKey();
// The creation time (seconds since 1970) of its version-4 key packet, from
// which its key id was taken.
std::uint32_t BuiltInSigningKeyCreated();

struct PgpSpan {
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
};

// What a walk over the packets found: the last literal packet and the last
// signature by the wanted key. Spans point into the parsed data.
struct PgpParse {
  // Signatures by any other key are skipped.
  std::uint8_t wanted_key_id[8] = {};

  bool has_literal = false;
  std::uint8_t name_length = 0;
  char name[256] = {};
  std::uint32_t date = 0;
  PgpSpan payload;

  bool has_signature = false;
  std::uint8_t version = 0;
  PgpSpan hashed;
  std::uint8_t key_id[8] = {};
  std::uint8_t public_key_algorithm = 0;
  std::uint8_t hash_algorithm = 0;
  // r and s as their MPIs declare them; mpis_fit is false when either one's
  // count or bytes run past the end of the signature packet.
  bool mpis_fit = false;
  std::uint16_t r_bits = 0;
  PgpSpan r;
  std::uint16_t s_bits = 0;
  PgpSpan s;
};

// Parses one packet at *cursor and moves the cursor past it. 0, or 1 for a
// parse error (the record may then hold part of the packet).
int ParsePgpPacket(PgpParse* parse, const std::uint8_t** cursor, const std::uint8_t* end);
// Walks every packet of [data, end). 0, or 1 for a parse error.
int ParsePgpPackets(PgpParse* parse, const std::uint8_t* data, const std::uint8_t* end);

// Verifies a signed data file against the built-in key. On 0 the payload
// points into `data`; on any other result the payload must not be used.
int VerifySignedBlob(const void* data, std::size_t size, const std::uint8_t** payload,
                     std::size_t* payload_length);
// The same against a key of the caller's.
int VerifySignedBlobWithKey(const void* data, std::size_t size, const DsaPublicKey& key,
                            const std::uint8_t** payload, std::size_t* payload_length);

// SHA-1 (FIPS 180-1). The state owns a digest context; Sha1Init may be called
// again to start over. False only when the library cannot give SHA-1.
struct Sha1State {
  Sha1State() = default;
  Sha1State(const Sha1State&) = delete;
  Sha1State& operator=(const Sha1State&) = delete;
  ~Sha1State();
  EVP_MD_CTX* context = nullptr;
};
bool Sha1Init(Sha1State* state);
bool Sha1Update(Sha1State* state, const void* data, std::size_t length);
bool Sha1Final(Sha1State* state, std::uint8_t digest[20]);

// 1 when (r, s) is a valid DSA signature of the 160-bit big-endian digest
// under the key (FIPS 186): 0 < r < q, 0 < s < q and v = r. r and s are
// big-endian numbers of any length.
int DsaVerify(PgpSpan r, PgpSpan s, const std::uint8_t digest[20], const DsaPublicKey& key);

// The key id of a DSA key as a version-4 OpenPGP key packet made at
// `created`: the low 64 bits of its fingerprint (RFC 4880, 12.2).
bool PgpV4KeyId(const DsaPublicKey& key, std::uint32_t created, std::uint8_t key_id[8]);

}  // namespace orvex
