/*
 * Makes OpenPGP data files in memory and signs them with a DSA key held by libcrypto. Either
 * constructor gets the private key and ends in ReadPublicKey, which fills the fixed-width public
 * half and its key id. SignedFile drives the rest: SignFields hashes the payload with the
 * signature's hashed material, has the key sign the digest and stores r and s as MPIs,
 * SignatureBody lays the fields out, and OldPacket puts a header before each body. Changing the
 * fields between SignFields and SignatureBody lets a test damage one part and keep the framing.
 */
#include "tests/support/pgp_signer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>

namespace orvex::testing {
namespace {

// Writes one number big-endian into out, padded on the left with zeros to width bytes. libcrypto
// allocates the BIGNUM here, so it is freed here; a parameter the key lacks leaves out as it was.
void Store(EVP_PKEY* key, const char* name, std::uint8_t* out, int width) {
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &value) == 1) BN_bn2binpad(value, out, width);
  BN_free(value);
}

Bytes BnBytes(const BIGNUM* value) {
  Bytes bytes(BN_num_bytes(value));
  BN_bn2bin(value, bytes.data());
  return bytes;
}

}  // namespace

// DSA needs two stages: domain parameters first, then a key pair generated from them. A failure in
// either leaves key_ null, which valid() reports and ReadPublicKey passes over.
TestSigningKey::TestSigningKey(std::uint32_t created) {
  EVP_PKEY* params = nullptr;
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  if (context && EVP_PKEY_paramgen_init(context) > 0 && EVP_PKEY_CTX_set_dsa_paramgen_bits(context, 1024) > 0 &&
      EVP_PKEY_CTX_set_dsa_paramgen_q_bits(context, 160) > 0)
    EVP_PKEY_paramgen(context, &params);
  EVP_PKEY_CTX_free(context);
  context = params ? EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr) : nullptr;
  if (context && EVP_PKEY_keygen_init(context) > 0) EVP_PKEY_keygen(context, &key_);
  EVP_PKEY_CTX_free(context);
  EVP_PKEY_free(params);
  ReadPublicKey(created);
}

TestSigningKey::TestSigningKey(const std::string& pem_path, std::uint32_t created) {
  if (FILE* in = std::fopen(pem_path.c_str(), "r")) {
    key_ = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
    std::fclose(in);
  }
  ReadPublicKey(created);
}

TestSigningKey::~TestSigningKey() { EVP_PKEY_free(key_); }

void TestSigningKey::ReadPublicKey(std::uint32_t created) {
  if (!key_) return;
  Store(key_, OSSL_PKEY_PARAM_FFC_P, public_key_.p, sizeof public_key_.p);
  Store(key_, OSSL_PKEY_PARAM_FFC_Q, public_key_.q, sizeof public_key_.q);
  Store(key_, OSSL_PKEY_PARAM_FFC_G, public_key_.g, sizeof public_key_.g);
  Store(key_, OSSL_PKEY_PARAM_PUB_KEY, public_key_.y, sizeof public_key_.y);
  // Has to come last, because the id is worked out from the numbers stored above.
  PgpV4KeyId(public_key_, created, public_key_.key_id);
}

void TestSigningKey::Sign(const std::uint8_t digest[20], Bytes* r, Bytes* s) const {
  r->clear();
  s->clear();
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr);
  std::size_t length = 0;
  Bytes der;
  // The first call, without a buffer, gives the largest possible size; the second gives the true
  // one, which varies because DER drops leading zeros from r and s.
  if (context && EVP_PKEY_sign_init(context) > 0 && EVP_PKEY_sign(context, nullptr, &length, digest, 20) > 0) {
    der.resize(length);
    if (EVP_PKEY_sign(context, der.data(), &length, digest, 20) > 0) der.resize(length);
    else der.clear();
  }
  EVP_PKEY_CTX_free(context);
  const std::uint8_t* in = der.data();
  if (DSA_SIG* signature = der.empty() ? nullptr : d2i_DSA_SIG(nullptr, &in, static_cast<long>(der.size()))) {
    const BIGNUM* r_value = nullptr;
    const BIGNUM* s_value = nullptr;
    // r_value and s_value still belong to signature, so their bytes are copied out before it is
    // freed.
    DSA_SIG_get0(signature, &r_value, &s_value);
    *r = BnBytes(r_value);
    *s = BnBytes(s_value);
    DSA_SIG_free(signature);
  }
}

Bytes OldPacket(int tag, const Bytes& body, int length_type) {
  const std::size_t n = body.size();
  // Types 0, 1 and 2 mean a length of 1, 2 and 4 bytes: a 300-byte body gets type 1 and the bytes
  // 01 2C. Type 3 writes no length at all. A type passed in is not checked against the size.
  if (length_type < 0) length_type = n < 0x100 ? 0 : n < 0x10000 ? 1 : 2;
  Bytes packet = {static_cast<std::uint8_t>(0x80 | (tag << 2) | length_type)};
  const int width = length_type == 3 ? 0 : 1 << length_type;
  for (int i = width - 1; i >= 0; --i) packet.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

Bytes LiteralBody(const std::string& name, std::uint32_t date, const Bytes& payload) {
  Bytes body = {'b', static_cast<std::uint8_t>(name.size())};
  for (char c : name) body.push_back(static_cast<std::uint8_t>(c));
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<std::uint8_t>(date >> shift));
  body.insert(body.end(), payload.begin(), payload.end());
  return body;
}

// {00, 01, FF} gives 00 09 01 FF: the leading zero goes, the last byte counts 8 bits and the top
// byte 01 one more. An empty or all-zero value gives a count of 0 and no bytes.
Bytes Mpi(const Bytes& value, int bits_override) {
  std::size_t first = 0;
  while (first < value.size() && !value[first]) ++first;
  int bits = 0;
  if (first < value.size()) {
    bits = 8 * static_cast<int>(value.size() - first - 1);
    for (unsigned top = value[first]; top; top >>= 1) ++bits;
  }
  if (bits_override >= 0) bits = bits_override;
  Bytes mpi = {static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
  mpi.insert(mpi.end(), value.begin() + static_cast<long>(first), value.end());
  return mpi;
}

Bytes SignatureBody(const SignatureFields& fields) {
  Bytes body = {fields.version, static_cast<std::uint8_t>(fields.hashed.size())};
  body.insert(body.end(), fields.hashed.begin(), fields.hashed.end());
  body.insert(body.end(), fields.key_id, fields.key_id + 8);
  body.push_back(fields.public_key_algorithm);
  body.push_back(fields.hash_algorithm);
  body.push_back(0x12);  // left half of the hash: never examined
  body.push_back(0x34);
  body.insert(body.end(), fields.r_mpi.begin(), fields.r_mpi.end());
  body.insert(body.end(), fields.s_mpi.begin(), fields.s_mpi.end());
  return body;
}

void SignedDigest(const Bytes& payload, const Bytes& hashed, std::uint8_t digest[20]) {
  Sha1State sha;
  Sha1Init(&sha);
  Sha1Update(&sha, payload.data(), payload.size());
  Sha1Update(&sha, hashed.data(), hashed.size());
  Sha1Final(&sha, digest);
}

SignatureFields SignFields(const TestSigningKey& key, const Bytes& payload) {
  SignatureFields fields;
  std::memcpy(fields.key_id, key.public_key().key_id, 8);
  std::uint8_t digest[20];
  // Signs the default hashed bytes, so if fields.hashed is changed afterwards, r and s no longer
  // match it.
  SignedDigest(payload, fields.hashed, digest);
  Bytes r, s;
  key.Sign(digest, &r, &s);
  fields.r_mpi = Mpi(r);
  fields.s_mpi = Mpi(s);
  return fields;
}

Bytes SignedFile(const TestSigningKey& key, const Bytes& payload, bool one_pass) {
  Bytes file;
  if (one_pass) {
    // Version 3, binary document, SHA-1, DSA, the key id, last one.
    Bytes body = {3, 0x00, kPgpHashSha1, kPgpAlgorithmDsa};
    body.insert(body.end(), key.public_key().key_id, key.public_key().key_id + 8);
    body.push_back(1);
    file = OldPacket(4, body);
  }
  // Only the payload is signed; the name and date in the literal packet are not covered.
  const Bytes literal = OldPacket(11, LiteralBody("payload.bin", 0x5F000000u, payload));
  const Bytes signature = OldPacket(2, SignatureBody(SignFields(key, payload)));
  file.insert(file.end(), literal.begin(), literal.end());
  file.insert(file.end(), signature.begin(), signature.end());
  return file;
}

}  // namespace orvex::testing
