// An NTLM CHALLENGE from a hostile server: parsed, then answered.
#include <cstddef>
#include <cstdint>

#include "platform/secur32/ntlm.h"

// Parses the input as a challenge and, when that succeeds, derives V2 responses from fixed
// credentials and builds the reply out of both; a reply under 64 bytes makes the return value 1.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ntlm = orvex::ntlm;
  ntlm::Challenge challenge;
  if (!ntlm::ParseChallenge(data, size, &challenge)) return 0;
  const std::uint8_t client[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ntlm::V2Responses r = ntlm::ComputeV2(ntlm::NtOwfV2(u"pw", u"user", u"dom"), challenge.server_challenge, client,
                                        challenge.timestamp, challenge.target_info);
  ntlm::Bytes message = ntlm::AuthenticateMessage(challenge, r, u"dom", u"user", u"");
  return message.size() >= 64 ? 0 : 1;
}
