// NTLM messages and the NTLMv2 responses, as the protocol's public
// documentation gives them: the client's NEGOTIATE and AUTHENTICATE
// messages and the reading of the server's CHALLENGE.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex::ntlm {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 16>;

constexpr std::uint32_t kNegotiateUnicode = 0x00000001;
constexpr std::uint32_t kNegotiateOem = 0x00000002;
constexpr std::uint32_t kRequestTarget = 0x00000004;
constexpr std::uint32_t kNegotiateNtlm = 0x00000200;
constexpr std::uint32_t kNegotiateAlwaysSign = 0x00008000;
constexpr std::uint32_t kNegotiateExtendedSessionSecurity = 0x00080000;
constexpr std::uint32_t kNegotiateTargetInfo = 0x00800000;
constexpr std::uint32_t kNegotiate128 = 0x20000000;
constexpr std::uint32_t kNegotiate56 = 0x80000000;

// NTOWFv2: HMAC-MD5 keyed with MD4 of the UTF-16 password, over the
// upper-cased user name followed by the domain, both UTF-16.
Key NtOwfV2(const std::u16string& password, const std::u16string& user, const std::u16string& domain);

struct V2Responses {
  Bytes lm;  // LMv2: 16-byte proof and the client challenge
  Bytes nt;  // NTProofStr and the client's blob
  Key session_base_key;
};

// The responses to `server_challenge` for a client challenge, a time
// (FILETIME) and the server's target information (AV pairs, kept as sent).
V2Responses ComputeV2(const Key& ntowf, const std::uint8_t server_challenge[8],
                      const std::uint8_t client_challenge[8], std::uint64_t time, const Bytes& target_info);

// NEGOTIATE: no domain or workstation supplied.
Bytes NegotiateMessage();

struct Challenge {
  std::uint32_t flags = 0;
  std::uint8_t server_challenge[8] = {};
  Bytes target_info;
  // The server's time from the target information (AV pair 7), or 0.
  std::uint64_t timestamp = 0;
};
// False when the bytes are not a well-formed CHALLENGE message.
bool ParseChallenge(const std::uint8_t* data, std::size_t size, Challenge* challenge);

// AUTHENTICATE for `challenge`'s flags: the responses, domain, user and
// workstation (UTF-16 when the server speaks Unicode, else the system code
// page), no session key exchanged.
Bytes AuthenticateMessage(const Challenge& challenge, const V2Responses& responses, const std::u16string& domain,
                          const std::u16string& user, const std::u16string& workstation);

}  // namespace orvex::ntlm
