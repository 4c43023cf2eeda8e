/*
 * Plays the server's part of NTLMv2 for the HTTP peer: it builds the challenge, takes the client's
 * answer apart and recomputes the proof from the known password. Text is widened to two bytes a
 * character before hashing, and Base64 carries the messages in headers. The define must come
 * before the OpenSSL headers, which otherwise mark the MD4 and HMAC calls as deprecated.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "tests/support/ntlm_check.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md4.h>

#include <cctype>
#include <cstring>

namespace orvex::testing {

namespace {

// A zero after each byte gives UTF-16LE for ASCII text; multibyte UTF-8 is not converted.
ByteString Wide(const std::string& text) {
  ByteString out;
  for (unsigned char c : text) out.insert(out.end(), {c, 0});
  return out;
}

// Reads four bytes without a check, so the caller must know that they exist.
std::uint32_t Le32(const ByteString& m, std::size_t at) {
  return m[at] | (m[at + 1] << 8) | (m[at + 2] << 16) | (static_cast<std::uint32_t>(m[at + 3]) << 24);
}

bool Field(const ByteString& m, std::size_t at, ByteString* out) {
  if (at + 8 > m.size()) return false;
  std::size_t length = m[at] | (m[at + 1] << 8);
  std::size_t offset = Le32(m, at + 4);
  // Subtracting after the offset check cannot wrap. In a message of 100 bytes, offset 90 with
  // length 12 fails because only 10 remain.
  if (offset > m.size() || length > m.size() - offset) return false;
  out->assign(m.begin() + offset, m.begin() + offset + length);
  return true;
}

std::string Narrow(const ByteString& wide) {
  std::string out;
  for (std::size_t i = 0; i + 1 < wide.size(); i += 2) out += static_cast<char>(wide[i]);
  return out;
}

}  // namespace

ByteString HmacMd5Of(const ByteString& key, const ByteString& data) {
  ByteString out(16);
  unsigned int n = 16;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  return out;
}

// The MD4 hash of the widened password keys an HMAC-MD5 over user and domain. Only the user is put
// in upper case; the domain goes in as given, so its case changes the key.
ByteString NtlmV2Key(const std::string& password, const std::string& user, const std::string& domain) {
  ByteString secret = Wide(password);
  ByteString hash(16);
  MD4(secret.data(), secret.size(), hash.data());
  std::string upper = user;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return HmacMd5Of(hash, Wide(upper + domain));
}

ByteString MakeNtlmChallenge(const std::uint8_t server_challenge[8], const std::string& domain,
                             const std::string& server) {
  ByteString info;
  auto pair = [&](std::uint8_t id, const std::string& text) {
    ByteString w = Wide(text);
    info.push_back(id);
    info.push_back(0);
    // One length byte is filled here, so a text may have at most 127 characters.
    info.push_back(static_cast<std::uint8_t>(w.size()));
    info.push_back(0);
    info.insert(info.end(), w.begin(), w.end());
  };
  pair(2, domain);
  pair(1, server);
  // Four zero bytes end the list of pairs.
  info.resize(info.size() + 4, 0);
  const ByteString name = Wide(domain);
  // Signature and type; the target name field; flags (Unicode, request
  // target, NTLM, domain target, target info); the challenge; reserved;
  // the target info field; then the two texts.
  ByteString m(48, 0);
  // The length is explicit because the text holds zero bytes that would stop a string copy.
  std::memcpy(m.data(), "NTLMSSP\0\2\0\0\0", 12);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  auto field = [&](std::size_t at, std::size_t length, std::size_t offset) {
    // The length goes in twice, as used and as allocated size: 6 becomes 0x00060006.
    put32(at, static_cast<std::uint32_t>(length | (length << 16)));
    put32(at + 4, static_cast<std::uint32_t>(offset));
  };
  field(12, name.size(), 48);
  put32(20, 0x00810205);
  std::memcpy(&m[24], server_challenge, 8);
  // Domain "DOM" takes 6 bytes at 48, so the info starts at 54; with server "PEER" it is 10 + 12 +
  // 4 = 26 bytes long.
  field(40, info.size(), 48 + name.size());
  m.insert(m.end(), name.begin(), name.end());
  m.insert(m.end(), info.begin(), info.end());
  return m;
}

// 0 stands for anything that is not NTLM, including the empty result of a failed FromBase64.
int NtlmMessageType(const ByteString& m) {
  if (m.size() < 12 || std::memcmp(m.data(), "NTLMSSP\0", 8) != 0) return 0;
  return static_cast<int>(Le32(m, 8));
}

// On false, *out may already be partly filled.
bool ParseNtlmAuthenticate(const ByteString& m, NtlmAuthenticate* out) {
  if (NtlmMessageType(m) != 3 || m.size() < 64) return false;
  ByteString domain, user, workstation;
  if (!Field(m, 12, &out->lm) || !Field(m, 20, &out->nt) || !Field(m, 28, &domain) || !Field(m, 36, &user) ||
      !Field(m, 44, &workstation))
    return false;
  out->domain = Narrow(domain);
  out->user = Narrow(user);
  out->workstation = Narrow(workstation);
  return true;
}

bool NtlmProofHolds(const NtlmAuthenticate& message, const std::uint8_t server_challenge[8],
                    const std::string& password) {
  // The first 16 bytes are the client's proof; the rest is its own data, which is hashed after the
  // server's challenge. The size check also keeps the comparison below within the buffer.
  if (message.nt.size() < 16 + 28) return false;
  ByteString key = NtlmV2Key(password, message.user, message.domain);
  ByteString input(server_challenge, server_challenge + 8);
  input.insert(input.end(), message.nt.begin() + 16, message.nt.end());
  ByteString proof = HmacMd5Of(key, input);
  return std::equal(proof.begin(), proof.end(), message.nt.begin());
}

std::string Base64Of(const ByteString& bytes) {
  // Five bytes need 8 characters, plus one for the zero that EVP_EncodeBlock appends; the resize
  // then drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

ByteString FromBase64(const std::string& text) {
  ByteString out(3 * text.size() / 4 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as data: "dTo=" returns 3, and one "=" brings it down to the
  // real 2 bytes.
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace orvex::testing
