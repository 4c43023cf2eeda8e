// NTLMv2 against the protocol's published test values, and the SSPI
// calls of our secur32 through a handshake.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/modules.h"
#include "platform/secur32/ntlm.h"
#include "platform/sspi.h"

namespace {

using namespace win;
namespace ntlm = orvex::ntlm;

// Two lower-case digits per byte, high half first, so 0x0c gives "0c". The expected strings in the
// tests must therefore be lower case too.
std::string Hex(const std::uint8_t* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += {kDigits[data[i] >> 4], kDigits[data[i] & 15]};
  return out;
}
template <class T>
std::string Hex(const T& bytes) {
  return Hex(bytes.data(), bytes.size());
}

// The published values: user "User", domain "Domain", password
// "Password", server "Server", time 0, client challenge 0xAA x 8.
const std::uint8_t kServerChallenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const std::uint8_t kClientChallenge[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};

// Lays out one pair as a 16-bit id, a 16-bit length and the UTF-16 text, low byte first
// throughout. The length counts bytes, so "Domain" stores 12. Both high bytes are fixed at 0,
// which limits the id to 255 and the text to 127 characters.
ntlm::Bytes AvPair(std::uint16_t id, const std::u16string& text) {
  ntlm::Bytes out = {static_cast<std::uint8_t>(id), 0, static_cast<std::uint8_t>(text.size() * 2), 0};
  for (char16_t c : text) out.insert(out.end(), {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8)});
  return out;
}

// Two pairs of 4 + 12 bytes and a 4-byte terminator make 36 bytes. The order of the pairs matters,
// because the proof is computed over these very bytes.
ntlm::Bytes SpecTargetInfo() {
  ntlm::Bytes info = AvPair(2, u"Domain");
  ntlm::Bytes server = AvPair(1, u"Server");
  info.insert(info.end(), server.begin(), server.end());
  info.insert(info.end(), {0, 0, 0, 0});
  return info;
}

TEST(NtlmTest, NtOwfV2MatchesThePublishedValues) {
  EXPECT_EQ(Hex(ntlm::NtOwfV2(u"Password", u"User", u"Domain")), "0cf446880e611facb7821b2f543912ed");
  // The user name is upper-cased, the domain is not.
  EXPECT_EQ(Hex(ntlm::NtOwfV2(u"Password", u"user", u"Domain")), "0cf446880e611facb7821b2f543912ed");
  EXPECT_NE(Hex(ntlm::NtOwfV2(u"Password", u"User", u"DOMAIN")), "0cf446880e611facb7821b2f543912ed");
}

// Time and client challenge are passed in, not taken from a clock or a random source, so the
// results are the same on every run.
TEST(NtlmTest, V2ResponsesMatchTheSpecification) {
  ntlm::V2Responses r = ntlm::ComputeV2(ntlm::NtOwfV2(u"Password", u"User", u"Domain"), kServerChallenge,
                                        kClientChallenge, 0, SpecTargetInfo());
  // The 16-byte proof is followed by the 8-byte client challenge, hence the eight aa bytes at the
  // end.
  EXPECT_EQ(Hex(r.lm), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  EXPECT_EQ(Hex(r.nt.data(), 16), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(Hex(r.session_base_key), "8de40ccadbc14a82f15cb0ad0de95ca3");
  // The blob: versions, zeros, time, client challenge, zeros, AV pairs, zeros.
  ASSERT_EQ(r.nt.size(), 16u + 28 + SpecTargetInfo().size() + 4);
  // 8 + 8 + 8 + 4 = 28 bytes. The size check before it must stop the test on a mismatch, since
  // this reads from a raw pointer.
  EXPECT_EQ(Hex(r.nt.data() + 16, 28), "0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa" "00000000");
}

// Builds one valid message by hand, proves that it parses, and then breaks one thing at a time, so
// each refusal has a single cause.
TEST(NtlmTest, ChallengeParsingRejectsBrokenMessages) {
  ntlm::Bytes info = SpecTargetInfo();
  ntlm::Bytes m(48, 0);
  // Eight bytes are copied from a seven-letter literal, because the signature includes the closing
  // zero.
  std::memcpy(m.data(), "NTLMSSP", 8);
  m[8] = 2;
  std::uint32_t flags = ntlm::kNegotiateUnicode | ntlm::kNegotiateNtlm | ntlm::kNegotiateTargetInfo;
  std::memcpy(&m[20], &flags, 4);
  std::memcpy(&m[24], kServerChallenge, 8);
  // Length and allocated length are both 36, which fits their low bytes. The offset at 44 is 48,
  // where the appended target info starts.
  m[40] = static_cast<std::uint8_t>(info.size());
  m[42] = m[40];
  m[44] = 48;
  m.insert(m.end(), info.begin(), info.end());
  ntlm::Challenge c;
  ASSERT_TRUE(ntlm::ParseChallenge(m.data(), m.size(), &c));
  EXPECT_EQ(c.target_info, info);
  EXPECT_EQ(std::memcmp(c.server_challenge, kServerChallenge, 8), 0);
  EXPECT_FALSE(ntlm::ParseChallenge(m.data(), m.size() - 1, &c));  // target info past the end
  // Twenty bytes stop just before the flags at 20 and the server challenge at 24.
  EXPECT_FALSE(ntlm::ParseChallenge(m.data(), 20, &c));
  ntlm::Bytes wrong = m;
  wrong[8] = 3;
  EXPECT_FALSE(ntlm::ParseChallenge(wrong.data(), wrong.size(), &c));
}

// The library is found by its Windows name beside the program and runs a
// handshake: NEGOTIATE, then AUTHENTICATE whose proof checks out.
TEST(NtlmTest, Secur32RunsAHandshake) {
  HMODULE library = LoadLibraryW(u"secur32.dll");
  ASSERT_NE(library, 0u);
  auto acquire = reinterpret_cast<AcquireCredentialsHandleAFn>(GetProcAddress(library, "AcquireCredentialsHandleA"));
  auto initialize =
      reinterpret_cast<InitializeSecurityContextAFn>(GetProcAddress(library, "InitializeSecurityContextA"));
  auto free_credentials = reinterpret_cast<FreeCredentialsHandleFn>(GetProcAddress(library, "FreeCredentialsHandle"));
  auto delete_context = reinterpret_cast<DeleteSecurityContextFn>(GetProcAddress(library, "DeleteSecurityContext"));
  ASSERT_TRUE(acquire && initialize && free_credentials && delete_context);

  char user[] = "User", domain[] = "Domain", password[] = "Password", package[] = "NTLM", target[] = "proxy";
  // The lengths 4, 6 and 8 count characters without the terminator, and the ANSI flag marks the
  // strings as narrow ones.
  SEC_WINNT_AUTH_IDENTITY_A identity{reinterpret_cast<unsigned char*>(user), 4,
                                     reinterpret_cast<unsigned char*>(domain), 6,
                                     reinterpret_cast<unsigned char*>(password), 8, SEC_WINNT_AUTH_IDENTITY_ANSI};
  CredHandle credentials;
  TimeStamp expiry;
  ASSERT_EQ(acquire(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &identity, nullptr, nullptr, &credentials,
                    &expiry),
            SEC_E_OK);
  std::uint8_t token[512];
  // cbBuffer works both ways: it goes in as the room in token and comes back as the number of
  // bytes written.
  SecBuffer out_buffer{sizeof(token), SECBUFFER_TOKEN, token};
  SecBufferDesc out{SECBUFFER_VERSION, 1, &out_buffer};
  CtxtHandle context;
  ULONG attributes;
  // With no context and no input this is the opening call. It fills context, which the second call
  // has to pass back.
  ASSERT_EQ(initialize(&credentials, nullptr, target, 0, 0, SECURITY_NATIVE_DREP, nullptr, 0, &context, &out,
                       &attributes, &expiry),
            SEC_I_CONTINUE_NEEDED);
  ASSERT_EQ(out_buffer.cbBuffer, 32u);
  // The signature with its zero takes 8 bytes, then message type 1 follows as a 32-bit value, low
  // byte first.
  EXPECT_EQ(std::memcmp(token, "NTLMSSP\0\1\0\0\0", 12), 0);

  ntlm::Bytes info = SpecTargetInfo();
  ntlm::Bytes challenge(48, 0);
  std::memcpy(challenge.data(), "NTLMSSP", 8);
  challenge[8] = 2;
  std::uint32_t flags = ntlm::kNegotiateUnicode | ntlm::kNegotiateNtlm | ntlm::kNegotiateTargetInfo;
  std::memcpy(&challenge[20], &flags, 4);
  std::memcpy(&challenge[24], kServerChallenge, 8);
  challenge[40] = challenge[42] = static_cast<std::uint8_t>(info.size());
  challenge[44] = 48;
  challenge.insert(challenge.end(), info.begin(), info.end());
  SecBuffer in_buffer{static_cast<ULONG>(challenge.size()), SECBUFFER_TOKEN, challenge.data()};
  SecBufferDesc in{SECBUFFER_VERSION, 1, &in_buffer};
  // The first call left 32 here, so the full capacity has to be restored or the longer answer
  // would not fit.
  out_buffer.cbBuffer = sizeof(token);
  ASSERT_EQ(initialize(&credentials, &context, target, 0, 0, SECURITY_NATIVE_DREP, &in, 0, &context, &out,
                       &attributes, &expiry),
            SEC_E_OK);
  ASSERT_GE(out_buffer.cbBuffer, 64u);
  EXPECT_EQ(token[8], 3);
  // Reads a field descriptor: a 16-bit length, a second 16-bit length that is skipped, and a
  // 32-bit offset counted from the start of the message.
  auto field = [&](int at) {
    std::uint16_t length = token[at] | (token[at + 1] << 8);
    std::uint32_t offset;
    std::memcpy(&offset, token + at + 4, 4);
    return ntlm::Bytes(token + offset, token + offset + length);
  };
  ntlm::Bytes nt = field(20);
  EXPECT_EQ(field(28), ntlm::Bytes({'D', 0, 'o', 0, 'm', 0, 'a', 0, 'i', 0, 'n', 0}));
  EXPECT_EQ(field(36), ntlm::Bytes({'U', 0, 's', 0, 'e', 0, 'r', 0}));
  // 16 bytes of proof and 28 of fixed blob must be there before the reads at 24 and 32 below.
  ASSERT_GT(nt.size(), 44u);
  std::uint64_t time;
  // The time sits at 16 + 8 = 24 and the client challenge at 16 + 16 = 32. The library chooses
  // both, so the test takes them from the answer and recomputes the response with them.
  std::memcpy(&time, &nt[24], 8);
  ntlm::V2Responses expected = ntlm::ComputeV2(ntlm::NtOwfV2(u"Password", u"User", u"Domain"), kServerChallenge,
                                               &nt[32], time, info);
  // Compares proof and blob together, so it also requires the server's target info to come back
  // unchanged inside the blob.
  EXPECT_EQ(nt, expected.nt);
  EXPECT_EQ(delete_context(&context), SEC_E_OK);
  EXPECT_EQ(free_credentials(&credentials), SEC_E_OK);
  // The first call ended the handle's life, so a second one must be refused, not accepted
  // silently.
  EXPECT_EQ(free_credentials(&credentials), SEC_E_INVALID_HANDLE);
  FreeLibrary(library);
}

}  // namespace
