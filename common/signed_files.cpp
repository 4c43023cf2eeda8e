/*
 * Checks a blob of old-format OpenPGP packets, a literal packet with the payload and a version-3
 * DSA signature over SHA-1, against one given key. VerifySignedBlobWithKey names the wanted key
 * id, the packet parser fills a PgpParse with spans into the input, and the payload and hashed
 * material are then digested and passed to DsaVerify. Nothing is copied out of the payload, so the
 * input must outlive the result. PgpV4KeyId stands apart and derives a key id from the key's
 * numbers and creation time.
 */
#include "common/signed_files.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>
#include <memory>
#include <vector>

namespace orvex {
namespace {

constexpr int kTagSignature = 2;
constexpr int kTagLiteral = 11;
// Key id, the two algorithm bytes and the left half of the hash.
constexpr std::size_t kSignatureFixedTail = 12;
constexpr unsigned kMaxDsaValueBits = 160;

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn BnFromBytes(const std::uint8_t* bytes, std::size_t length) {
  return Bn(BN_bin2bn(bytes, static_cast<int>(length), nullptr));
}

std::uint32_t ReadBigEndian(const std::uint8_t* p, int width) {
  std::uint32_t value = 0;
  // Most significant byte first: the bytes 01 02 with width 2 give 258. A width above 4 would
  // shift the first bytes out.
  for (int i = 0; i < width; ++i) value = (value << 8) | p[i];
  return value;
}

// Each length test subtracts only what the test before it proved present, so the unsigned
// differences cannot wrap. A 10-byte body with a 3-byte name leaves 5 bytes, enough for the date;
// the header is then 9 bytes and the payload 1.
void ParseLiteral(PgpParse* parse, const std::uint8_t* body, std::size_t length, int* status) {
  // Format byte, name length byte, the name, a four-byte date.
  if (length < 2 || length - 2 < body[1] || length - 2 - body[1] < 4) {
    *status = kSignedParseError;
    return;
  }
  const std::uint8_t name_length = body[1];
  parse->has_literal = true;
  parse->name_length = name_length;
  std::memcpy(parse->name, body + 2, name_length);
  parse->name[name_length] = 0;
  parse->date = ReadBigEndian(body + 2 + name_length, 4);
  const std::size_t header = 2u + name_length + 4u;
  parse->payload = {body + header, length - header};
}

// Reads one MPI at *p within [*p, end): its bit count and the span of its
// bytes. False when either passes the end.
bool ReadMpi(const std::uint8_t** p, const std::uint8_t* end, std::uint16_t* bits, PgpSpan* value) {
  // Compares distances instead of advanced pointers, so no pointer beyond the end is formed.
  if (end - *p < 2) return false;
  *bits = static_cast<std::uint16_t>(ReadBigEndian(*p, 2));
  // Rounds the bit count up to whole bytes: 157 and 160 bits both take 20 bytes, 161 take 21.
  const std::size_t bytes = (*bits + 7u) / 8u;
  if (static_cast<std::size_t>(end - *p - 2) < bytes) return false;
  *value = {*p + 2, bytes};
  *p += 2 + bytes;
  return true;
}

// The body is a version byte, a length byte, that many hashed bytes, the 12 fixed bytes and two
// MPIs. With 5 hashed bytes it needs at least 19 bytes before the MPIs.
void ParseSignature(PgpParse* parse, const std::uint8_t* body, std::size_t length, int* status) {
  if (length < 2 || body[0] != 3) {
    *status = kSignedParseError;
    return;
  }
  const std::uint8_t hashed_length = body[1];
  if (length - 2 < hashed_length || length - 2 - hashed_length < kSignatureFixedTail) {
    *status = kSignedParseError;
    return;
  }
  const std::uint8_t* tail = body + 2 + hashed_length;
  // Status stays 0, so parsing goes on to the next packet. If no signature carries the wanted id,
  // has_signature stays false and the blob is reported as having no signature.
  if (std::memcmp(tail, parse->wanted_key_id, 8) != 0) return;  // another signer's

  parse->has_signature = true;
  parse->version = body[0];
  parse->hashed = {body + 2, hashed_length};
  std::memcpy(parse->key_id, tail, 8);
  parse->public_key_algorithm = tail[8];
  parse->hash_algorithm = tail[9];
  // Steps over the two hash bytes at tail[10] and tail[11], which are not compared; DsaVerify
  // works on the full digest.
  const std::uint8_t* cursor = tail + kSignatureFixedTail;
  const std::uint8_t* end = body + length;
  parse->r = parse->s = {};
  parse->r_bits = parse->s_bits = 0;
  // The s value is read only after r has moved the cursor. A value that does not fit is not a
  // parse error here: it is kept in mpis_fit and reported later as a bad signature.
  parse->mpis_fit = ReadMpi(&cursor, end, &parse->r_bits, &parse->r) &&
                    ReadMpi(&cursor, end, &parse->s_bits, &parse->s);
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Builds a public key object from the raw numbers. The builder refers to the four BIGNUMs until
// OSSL_PARAM_BLD_to_param has run, so they must stay alive up to that point. Any failure gives an
// empty pointer.
Pkey MakeDsaKey(const DsaPublicKey& key) {
  Bn p = BnFromBytes(key.p, sizeof key.p), q = BnFromBytes(key.q, sizeof key.q);
  Bn g = BnFromBytes(key.g, sizeof key.g), y = BnFromBytes(key.y, sizeof key.y);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  if (!p || !q || !g || !y || !build) {
    OSSL_PARAM_BLD_free(build);
    return nullptr;
  }
  OSSL_PARAM* params = nullptr;
  if (OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_FFC_P, p.get()) &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_FFC_Q, q.get()) &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_FFC_G, g.get()) &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PUB_KEY, y.get()))
    params = OSSL_PARAM_BLD_to_param(build);
  OSSL_PARAM_BLD_free(build);
  if (!params) return nullptr;
  EVP_PKEY* made = nullptr;
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  // If either step fails, `made` stays null and the caller receives an empty key.
  if (context && EVP_PKEY_fromdata_init(context) > 0)
    EVP_PKEY_fromdata(context, &made, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  return Pkey(made);
}

// The DER form (a sequence of two integers) that the library verifies.
std::vector<std::uint8_t> EncodeSignature(const BIGNUM* r, const BIGNUM* s) {
  std::vector<std::uint8_t> der;
  DSA_SIG* signature = DSA_SIG_new();
  BIGNUM* r_copy = BN_dup(r);
  BIGNUM* s_copy = BN_dup(s);
  if (signature && r_copy && s_copy && DSA_SIG_set0(signature, r_copy, s_copy)) {
    // Cleared so that the BN_free calls below do nothing; had the hand-over failed, the copies
    // would still be ours to free.
    r_copy = s_copy = nullptr;  // owned by the signature now
    // A null output only measures the length. The second call writes and moves the pointer it is
    // given, hence the separate `out`.
    const int length = i2d_DSA_SIG(signature, nullptr);
    if (length > 0) {
      der.resize(length);
      std::uint8_t* out = der.data();
      if (i2d_DSA_SIG(signature, &out) != length) der.clear();
    }
  }
  BN_free(r_copy);
  BN_free(s_copy);
  DSA_SIG_free(signature);
  return der;
}

// Writes a two-byte bit count, then the number without leading zero bytes. The bytes 00 01 FF
// become 00 09 01 FF: 8 bits for the last byte plus 1 for the top one. Zero becomes 00 00 alone.
void AppendMpi(std::vector<std::uint8_t>* out, const std::uint8_t* bytes, std::size_t length) {
  while (length && !*bytes) ++bytes, --length;
  unsigned bits = length ? 8u * static_cast<unsigned>(length - 1) : 0u;
  if (length)
    for (unsigned top = bytes[0]; top; top >>= 1) ++bits;
  out->push_back(static_cast<std::uint8_t>(bits >> 8));
  out->push_back(static_cast<std::uint8_t>(bits));
  out->insert(out->end(), bytes, bytes + length);
}

}  // namespace

Sha1State::~Sha1State() { EVP_MD_CTX_free(context); }

bool Sha1Init(Sha1State* state) {
  // An existing context is reused, so a second Sha1Init on the same state starts a fresh hash.
  if (!state->context) state->context = EVP_MD_CTX_new();
  return state->context && EVP_DigestInit_ex(state->context, EVP_sha1(), nullptr) == 1;
}

bool Sha1Update(Sha1State* state, const void* data, std::size_t length) {
  return state->context && EVP_DigestUpdate(state->context, data, length) == 1;
}

bool Sha1Final(Sha1State* state, std::uint8_t digest[20]) {
  unsigned int length = 0;
  return state->context && EVP_DigestFinal_ex(state->context, digest, &length) == 1 && length == 20;
}

// Reads one packet and moves the cursor past it only on success. Packets with other tags are
// stepped over without error.
int ParsePgpPacket(PgpParse* parse, const std::uint8_t** cursor, const std::uint8_t* end) {
  const std::uint8_t* p = *cursor;
  if (p >= end) return kSignedParseError;
  const std::uint8_t tag_byte = *p++;
  // Old format only: bit 7 set, bit 6 clear, length types 0 to 2.
  if ((tag_byte & 0xC0) != 0x80 || (tag_byte & 3) == 3) return kSignedParseError;
  // The byte 0x88 gives tag 2 with a 1-byte length, 0xAE gives tag 11 with a 4-byte length.
  const int tag = (tag_byte >> 2) & 0x0F;
  const int width = 1 << (tag_byte & 3);
  if (end - p < width) return kSignedParseError;
  const std::uint32_t length = ReadBigEndian(p, width);
  p += width;
  if (static_cast<std::size_t>(end - p) < length) return kSignedParseError;

  int status = 0;
  if (tag == kTagLiteral) ParseLiteral(parse, p, length, &status);
  if (tag == kTagSignature) ParseSignature(parse, p, length, &status);
  if (status) return status;
  *cursor = p + length;
  return 0;
}

int ParsePgpPackets(PgpParse* parse, const std::uint8_t* data, const std::uint8_t* end) {
  const std::uint8_t* cursor = data;
  // Each packet takes at least its tag and one length byte, so the loop ends. Empty input parses
  // without error and leaves both has_ flags unset.
  while (cursor < end)
    if (ParsePgpPacket(parse, &cursor, end)) return kSignedParseError;
  return 0;
}

int DsaVerify(PgpSpan r, PgpSpan s, const std::uint8_t digest[20], const DsaPublicKey& key) {
  Bn r_value = BnFromBytes(r.data, r.length), s_value = BnFromBytes(s.data, s.length);
  Bn q = BnFromBytes(key.q, sizeof key.q);
  if (!r_value || !s_value || !q) return 0;
  // DSA demands that r and s lie between 1 and q - 1; anything else is refused before the key is
  // even built.
  if (BN_is_zero(r_value.get()) || BN_is_zero(s_value.get()) || BN_cmp(r_value.get(), q.get()) >= 0 ||
      BN_cmp(s_value.get(), q.get()) >= 0)
    return 0;
  Pkey dsa = MakeDsaKey(key);
  if (!dsa) return 0;
  const std::vector<std::uint8_t> der = EncodeSignature(r_value.get(), s_value.get());
  if (der.empty()) return 0;
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, dsa.get(), nullptr);
  int valid = 0;
  if (context && EVP_PKEY_verify_init(context) > 0)
    valid = EVP_PKEY_verify(context, der.data(), der.size(), digest, 20) == 1;
  EVP_PKEY_CTX_free(context);
  return valid;
}

int VerifySignedBlobWithKey(const void* data, std::size_t size, const DsaPublicKey& key,
                            const std::uint8_t** payload, std::size_t* payload_length) {
  // Cleared first, so that every failing return leaves the caller with a null payload and length
  // 0.
  if (payload) *payload = nullptr;
  if (payload_length) *payload_length = 0;
  if (!data && size) return kSignedParseError;
  const auto* bytes = static_cast<const std::uint8_t*>(data);

  PgpParse parse;
  // Must be set before parsing, because ParseSignature drops signatures whose id differs.
  std::memcpy(parse.wanted_key_id, key.key_id, 8);
  if (ParsePgpPackets(&parse, bytes, bytes + size)) return kSignedParseError;
  // Tested before the literal, so a blob with neither packet counts as unsigned, not as malformed.
  if (!parse.has_signature) return kSignedNoSignature;
  if (!parse.has_literal) return kSignedParseError;
  if (parse.public_key_algorithm != kPgpAlgorithmDsa || parse.hash_algorithm != kPgpHashSha1)
    return kSignedWrongAlgorithm;
  // The numbers are bounded before any arithmetic sees them.
  if (!parse.mpis_fit || parse.r_bits > kMaxDsaValueBits || parse.s_bits > kMaxDsaValueBits)
    return kSignedBadSignature;

  // A version-3 signature hashes the signed data, then its hashed material.
  std::uint8_t digest[20];
  Sha1State sha;
  if (!Sha1Init(&sha) || !Sha1Update(&sha, parse.payload.data, parse.payload.length) ||
      !Sha1Update(&sha, parse.hashed.data, parse.hashed.length) || !Sha1Final(&sha, digest))
    return kSignedBadSignature;
  if (!DsaVerify(parse.r, parse.s, digest, key)) return kSignedBadSignature;

  // Reached only after the signature verified; the span points into the caller's `data`.
  if (payload) *payload = parse.payload.data;
  if (payload_length) *payload_length = parse.payload.length;
  return kSignedVerified;
}

// Hashes the version-4 public key body: version, creation time, algorithm, then p, q, g and y. The
// time is part of the hash, so the same numbers with another `created` give another id.
bool PgpV4KeyId(const DsaPublicKey& key, std::uint32_t created, std::uint8_t key_id[8]) {
  std::vector<std::uint8_t> body = {4, static_cast<std::uint8_t>(created >> 24),
                                    static_cast<std::uint8_t>(created >> 16),
                                    static_cast<std::uint8_t>(created >> 8),
                                    static_cast<std::uint8_t>(created), kPgpAlgorithmDsa};
  AppendMpi(&body, key.p, sizeof key.p);
  AppendMpi(&body, key.q, sizeof key.q);
  AppendMpi(&body, key.g, sizeof key.g);
  AppendMpi(&body, key.y, sizeof key.y);
  const std::uint8_t header[3] = {0x99, static_cast<std::uint8_t>(body.size() >> 8),
                                  static_cast<std::uint8_t>(body.size())};
  std::uint8_t fingerprint[20];
  Sha1State sha;
  if (!Sha1Init(&sha) || !Sha1Update(&sha, header, sizeof header) ||
      !Sha1Update(&sha, body.data(), body.size()) || !Sha1Final(&sha, fingerprint))
    return false;
  // The key id is the last 8 of the fingerprint's 20 bytes.
  std::memcpy(key_id, fingerprint + 12, 8);
  return true;
}

}  // namespace orvex
