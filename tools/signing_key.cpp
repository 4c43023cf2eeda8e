// Build-time tool for the key that signs the system's data files.
//
//   orvex_signing_key generate <private.pem> <created-file>
//       makes a fresh DSA-1024/160 key pair, writes its private half (PEM,
//       unencrypted: it never leaves the build folder) and the creation time
//       of its key packet, in seconds since 1970.
//   orvex_signing_key embed <key.pem> <created | @created-file> <out.inc>
//       reads a DSA public or private key and writes the public key with its
//       OpenPGP key id as C++ constants for the verifier.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "common/signed_files.h"

namespace {

// Returns 1, so a caller can print its message and give the exit status in one statement; main
// keeps 2 for wrong usage.
int Fail(const std::string& message) {
  std::fprintf(stderr, "orvex_signing_key: %s\n", message.c_str());
  return 1;
}

// Works in two stages because DSA keys are made from domain parameters: p, q and g come first,
// then a key pair built on them. Each && chain stops at the first failing call, and the free calls
// accept null, so cleanup needs no branches.
int Generate(const char* pem_path, const char* created_path) {
  EVP_PKEY* params = nullptr;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  bool ok = context && EVP_PKEY_paramgen_init(context) > 0 &&
            EVP_PKEY_CTX_set_dsa_paramgen_bits(context, 1024) > 0 &&
            EVP_PKEY_CTX_set_dsa_paramgen_q_bits(context, 160) > 0 &&
            EVP_PKEY_paramgen(context, &params) > 0;
  EVP_PKEY_CTX_free(context);
  // A failed first stage leaves this null, which makes the next chain fail before it touches the
  // missing parameters.
  context = ok ? EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr) : nullptr;
  ok = context && EVP_PKEY_keygen_init(context) > 0 && EVP_PKEY_keygen(context, &key) > 0;
  EVP_PKEY_CTX_free(context);
  EVP_PKEY_free(params);
  if (!ok) return Fail("the library could not make a DSA key");
  FILE* out = std::fopen(pem_path, "w");
  // The null cipher is what leaves the PEM text unencrypted.
  ok = out && PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closing flushes buffered data, so a full disk may show up only here. fclose stands left of &&
  // so that the file is closed even after a failed write.
  if (out) ok = std::fclose(out) == 0 && ok;
  EVP_PKEY_free(key);
  if (!ok) return Fail(std::string("cannot write ") + pem_path);
  std::ofstream created(created_path);
  created << static_cast<unsigned long>(std::time(nullptr)) << "\n";
  return created.good() ? 0 : Fail(std::string("cannot write ") + created_path);
}

// Writes the number big-endian, padded with leading zeros to exactly `width` bytes: a 1016-bit
// value in a 128-byte field gets one zero byte in front. Fails if the number is absent, longer
// than `bits`, or too big for the field.
bool ReadNumber(EVP_PKEY* key, const char* name, unsigned bits, std::uint8_t* out, int width) {
  BIGNUM* value = nullptr;
  const bool ok = EVP_PKEY_get_bn_param(key, name, &value) == 1 &&
                  static_cast<unsigned>(BN_num_bits(value)) <= bits && BN_bn2binpad(value, out, width) == width;
  BN_free(value);
  return ok;
}

// The caller must free the returned key; null means that the file did not open or held neither
// kind of key.
EVP_PKEY* ReadKey(const char* path) {
  FILE* in = std::fopen(path, "r");
  if (!in) return nullptr;
  EVP_PKEY* key = PEM_read_PUBKEY(in, nullptr, nullptr, nullptr);
  if (!key) {
    // The first attempt has consumed the file while looking for a public key block.
    std::rewind(in);
    key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
  }
  std::fclose(in);
  return key;
}

void WriteArray(std::ostream& out, const char* name, const std::uint8_t* bytes, int length) {
  out << "constexpr std::uint8_t " << name << "[" << length << "] = {";
  // Breaks the line before items 0, 12, 24 and so on, so 20 bytes give rows of 12 and 8. Without
  // the cast the bytes would print as characters.
  for (int i = 0; i < length; ++i) out << (i % 12 ? " " : "\n    ") << static_cast<unsigned>(bytes[i]) << ",";
  out << "\n};\n";
}

// Builds the whole text in memory and opens the output last, so a bad time or key leaves an
// existing output file untouched.
int Embed(const char* pem_path, const std::string& created_arg, const char* out_path) {
  std::string created_text = created_arg;
  if (!created_text.empty() && created_text[0] == '@') {
    std::ifstream in(created_text.substr(1));
    // Extraction stops at white space, which keeps the newline that Generate writes away from the
    // strict check below.
    if (!(in >> created_text)) return Fail("cannot read the creation time from " + created_arg.substr(1));
  }
  char* rest = nullptr;
  const unsigned long created = std::strtoul(created_text.c_str(), &rest, 10);
  // `*rest` catches trailing text such as "123x"; an empty string would pass that test, so it is
  // checked apart. The limit is what 32 bits hold.
  if (created_text.empty() || *rest || created > 0xFFFFFFFFul) return Fail("bad creation time " + created_text);

  EVP_PKEY* key = ReadKey(pem_path);
  if (!key) return Fail(std::string("no PEM key in ") + pem_path);
  orvex::DsaPublicKey dsa = {};
  // The key's bit count is the size of p and must match exactly; ReadNumber then sets upper limits
  // only.
  const bool ok = EVP_PKEY_is_a(key, "DSA") && EVP_PKEY_get_bits(key) == 1024 &&
                  ReadNumber(key, OSSL_PKEY_PARAM_FFC_P, 1024, dsa.p, sizeof dsa.p) &&
                  ReadNumber(key, OSSL_PKEY_PARAM_FFC_Q, 160, dsa.q, sizeof dsa.q) &&
                  ReadNumber(key, OSSL_PKEY_PARAM_FFC_G, 1024, dsa.g, sizeof dsa.g) &&
                  ReadNumber(key, OSSL_PKEY_PARAM_PUB_KEY, 1024, dsa.y, sizeof dsa.y);
  EVP_PKEY_free(key);
  if (!ok) return Fail(std::string(pem_path) + " is not a DSA key of 1024 and 160 bits");
  // Must follow the reads above, as the id is a hash over the creation time and the key's numbers.
  // Another time gives the same key a different id.
  if (!orvex::PgpV4KeyId(dsa, static_cast<std::uint32_t>(created), dsa.key_id))
    return Fail("cannot take the key id");

  std::ostringstream out;
  out << "// Made by orvex_signing_key from " << pem_path << "; not to be edited.\n";
  out << "constexpr std::uint32_t kSigningKeyCreated = " << created << "u;\n";
  WriteArray(out, "kSigningKeyId", dsa.key_id, sizeof dsa.key_id);
  WriteArray(out, "kSigningKeyP", dsa.p, sizeof dsa.p);
  WriteArray(out, "kSigningKeyQ", dsa.q, sizeof dsa.q);
  WriteArray(out, "kSigningKeyG", dsa.g, sizeof dsa.g);
  WriteArray(out, "kSigningKeyY", dsa.y, sizeof dsa.y);
  std::ofstream file(out_path, std::ios::binary);
  file << out.str();
  return file.good() ? 0 : Fail(std::string("cannot write ") + out_path);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  // The counts include the program name, so two paths after the verb make 4.
  if (verb == "generate" && argc == 4) return Generate(argv[2], argv[3]);
  if (verb == "embed" && argc == 5) return Embed(argv[2], argv[3], argv[4]);
  std::fprintf(stderr,
               "usage: orvex_signing_key generate <private.pem> <created-file>\n"
               "       orvex_signing_key embed <key.pem> <created|@file> <out.inc>\n");
  return 2;
}
