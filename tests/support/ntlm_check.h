// The server's side of an NTLM handshake, for the test peers: a CHALLENGE
// message, and the check of an AUTHENTICATE message's NTLMv2 proof. Written
// apart from the client's code, so that the two check each other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvex::testing {

using ByteString = std::vector<std::uint8_t>;

// HMAC-MD5(MD4(UTF-16LE password), UTF-16LE(upper(user) + domain)), for
// ASCII names.
ByteString NtlmV2Key(const std::string& password, const std::string& user, const std::string& domain);
// HMAC-MD5 of key over data.
ByteString HmacMd5Of(const ByteString& key, const ByteString& data);

// A CHALLENGE (type 2) with the server challenge and target information
// naming the domain and server.
ByteString MakeNtlmChallenge(const std::uint8_t server_challenge[8], const std::string& domain,
                             const std::string& server);

struct NtlmAuthenticate {
  std::string user, domain, workstation;  // as sent (UTF-16 read as ASCII)
  ByteString lm, nt;
};
bool ParseNtlmAuthenticate(const ByteString& message, NtlmAuthenticate* out);
// The message's type (1, 2, 3) when it begins with the signature, else 0.
int NtlmMessageType(const ByteString& message);

// The NT response proves the password for the user and domain it names.
bool NtlmProofHolds(const NtlmAuthenticate& message, const std::uint8_t server_challenge[8],
                    const std::string& password);

std::string Base64Of(const ByteString& bytes);
ByteString FromBase64(const std::string& text);

}  // namespace orvex::testing
