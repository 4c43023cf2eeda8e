/*
 * Builds the client's two NTLM messages, reads the server's challenge between them and computes
 * the NTLMv2 answers. The order is NegotiateMessage, then ParseChallenge on the reply, then
 * ComputeV2 with the key from NtOwfV2 and the challenge's bytes and target info, then
 * AuthenticateMessage with the result. Nothing is kept between calls, so the caller carries the
 * challenge and the answers along. Integers are stored low byte first, whatever the host's byte
 * order.
 */
#define OPENSSL_SUPPRESS_DEPRECATED  // MD4(): EVP's md4 needs the legacy provider
#include "platform/secur32/ntlm.h"

#include <openssl/hmac.h>
#include <openssl/md4.h>

#include <cstring>

#include "platform/text.h"

namespace orvex::ntlm {

namespace {

constexpr char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

// Overwrites bytes that already exist, so the message must have its full fixed header before any
// number is put in.
void Put16(Bytes* out, std::size_t at, std::uint16_t v) {
  (*out)[at] = static_cast<std::uint8_t>(v);
  (*out)[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(Bytes* out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Get32(const std::uint8_t* p) {
  // The top byte is made unsigned before the shift, because as an int a value of 0x80 or more
  // would reach the sign bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

Bytes Utf16Le(const std::u16string& text) {
  Bytes out;
  for (char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

Key HmacMd5(const std::uint8_t* key, std::size_t key_size, const Bytes& data) {
  Key out{};
  unsigned int length = 16;
  HMAC(EVP_md5(), key, static_cast<int>(key_size), data.data(), data.size(), out.data(), &length);
  return out;
}

// A field's head (length, room, offset) and its bytes at the payload's end.
void AddField(Bytes* message, std::size_t head, const Bytes& value) {
  Put16(message, head, static_cast<std::uint16_t>(value.size()));
  Put16(message, head + 2, static_cast<std::uint16_t>(value.size()));
  // The offset is the size before the append, so payloads lie in call order: after a 64-byte
  // header, a 24-byte first field sits at 64 and the next at 88.
  Put32(message, head + 4, static_cast<std::uint32_t>(message->size()));
  message->insert(message->end(), value.begin(), value.end());
}

}  // namespace

Key NtOwfV2(const std::u16string& password, const std::u16string& user, const std::u16string& domain) {
  Bytes secret = Utf16Le(password);
  std::uint8_t nt_hash[16];
  MD4(secret.data(), secret.size(), nt_hash);
  // Only the user name is uppercased; the domain goes in as given, so its case changes the key.
  return HmacMd5(nt_hash, 16, Utf16Le(win::ToUpper(user) + domain));
}

V2Responses ComputeV2(const Key& ntowf, const std::uint8_t server_challenge[8],
                      const std::uint8_t client_challenge[8], std::uint64_t time, const Bytes& target_info) {
  // temp: versions 1 and 1, six zero bytes, time, client challenge, four
  // zero bytes, the server's AV pairs, four zero bytes.
  Bytes temp = {1, 1, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) temp.push_back(static_cast<std::uint8_t>(time >> (8 * i)));
  temp.insert(temp.end(), client_challenge, client_challenge + 8);
  temp.insert(temp.end(), 4, 0);
  temp.insert(temp.end(), target_info.begin(), target_info.end());
  temp.insert(temp.end(), 4, 0);
  // The proof covers the server challenge followed by temp, but the answer carries only the proof
  // and temp, since the server already knows its own challenge.
  Bytes proof_input(server_challenge, server_challenge + 8);
  proof_input.insert(proof_input.end(), temp.begin(), temp.end());
  Key proof = HmacMd5(ntowf.data(), 16, proof_input);
  V2Responses r;
  r.nt.assign(proof.begin(), proof.end());
  r.nt.insert(r.nt.end(), temp.begin(), temp.end());
  // The LM answer is 24 bytes: a 16-byte HMAC over both challenges, then the client challenge in
  // clear.
  Bytes lm_input(server_challenge, server_challenge + 8);
  lm_input.insert(lm_input.end(), client_challenge, client_challenge + 8);
  Key lm = HmacMd5(ntowf.data(), 16, lm_input);
  r.lm.assign(lm.begin(), lm.end());
  r.lm.insert(r.lm.end(), client_challenge, client_challenge + 8);
  // The session key depends on the NT proof alone, not on the LM answer.
  r.session_base_key = HmacMd5(ntowf.data(), 16, Bytes(proof.begin(), proof.end()));
  return r;
}

Bytes NegotiateMessage() {
  Bytes m(32, 0);
  std::memcpy(m.data(), kSignature, 8);
  Put32(&m, 8, 1);
  Put32(&m, 12, kNegotiateUnicode | kNegotiateOem | kRequestTarget | kNegotiateNtlm | kNegotiateAlwaysSign |
                    kNegotiateExtendedSessionSecurity | kNegotiate128 | kNegotiate56);
  // Domain and workstation fields stay empty, their offsets at the end.
  Put32(&m, 20, 32);
  Put32(&m, 28, 32);
  return m;
}

// On false, the fields of c may already be partly overwritten.
bool ParseChallenge(const std::uint8_t* data, std::size_t size, Challenge* c) {
  if (!data || size < 32 || std::memcmp(data, kSignature, 8) != 0 || Get32(data + 8) != 2) return false;
  c->flags = Get32(data + 20);
  std::memcpy(c->server_challenge, data + 24, 8);
  c->target_info.clear();
  c->timestamp = 0;
  // The target info head ends at byte 48. A shorter message, or one without the flag, is still
  // accepted, with empty target info and timestamp 0.
  if (size >= 48 && (c->flags & kNegotiateTargetInfo)) {
    std::uint32_t length = Get16(data + 40), offset = Get32(data + 44);
    // Testing the offset first keeps the subtraction from wrapping: with size 100 and offset 90, a
    // length of 20 exceeds the 10 left and is refused.
    if (offset > size || length > size - offset) return false;
    c->target_info.assign(data + offset, data + offset + length);
    // Walk the AV pairs up to MsvAvEOL; a pair running past the end is bad.
    std::size_t at = 0;
    // Each turn moves on by at least the 4-byte pair head, so the walk ends; a 6-byte value at 0
    // puts the next pair at 10. Target info without a terminator, even an empty one, is refused.
    for (;;) {
      if (at + 4 > c->target_info.size()) return false;
      std::uint16_t id = Get16(&c->target_info[at]), len = Get16(&c->target_info[at + 2]);
      if (at + 4 + len > c->target_info.size()) return false;
      if (id == 0) break;
      // Pair 7 is the server's time, read low byte first; with another length it is skipped and
      // the timestamp stays 0.
      if (id == 7 && len == 8)
        for (int i = 0; i < 8; ++i) c->timestamp |= static_cast<std::uint64_t>(c->target_info[at + 4 + i]) << (8 * i);
      at += 4 + len;
    }
  }
  return true;
}

Bytes AuthenticateMessage(const Challenge& challenge, const V2Responses& responses, const std::u16string& domain,
                          const std::u16string& user, const std::u16string& workstation) {
  bool unicode = (challenge.flags & kNegotiateUnicode) != 0;
  auto text = [&](const std::u16string& t) {
    if (unicode) return Utf16Le(t);
    std::string ansi = win::AnsiFromWide(t);
    return Bytes(ansi.begin(), ansi.end());
  };
  // The header is 64 bytes: six 8-byte field heads from 12 to 59, then the flags at 60.
  Bytes m(64, 0);
  std::memcpy(m.data(), kSignature, 8);
  Put32(&m, 8, 3);
  // Echoes only flags the server offered, and of those only the ones in this list.
  std::uint32_t flags = (challenge.flags & (kNegotiateUnicode | kNegotiateOem | kRequestTarget | kNegotiateNtlm |
                                            kNegotiateAlwaysSign | kNegotiateExtendedSessionSecurity |
                                            kNegotiateTargetInfo | kNegotiate128 | kNegotiate56));
  // When both encodings are offered Unicode wins, matching what the text lambda writes.
  if (unicode) flags &= ~kNegotiateOem;
  Put32(&m, 60, flags);
  AddField(&m, 12, responses.lm);
  AddField(&m, 20, responses.nt);
  AddField(&m, 28, text(domain));
  AddField(&m, 36, text(user));
  AddField(&m, 44, text(workstation));
  AddField(&m, 52, Bytes());
  return m;
}

}  // namespace orvex::ntlm
