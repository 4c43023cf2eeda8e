// Verifies arbitrary bytes as a signed data file against a fixed key: under
// AddressSanitizer no read may leave the buffer, every result is one of the
// five, and a verified payload lies inside the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/signed_files.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

orvex::DsaPublicKey FuzzKey() {
  orvex::DsaPublicKey key = {};
  // The key id a fuzzer can find in the seeds; the numbers are small odd
  // values, enough to reach the arithmetic.
  std::memcpy(key.key_id, "ORVEXKEY", 8);
  key.p[127] = 0x17;
  key.q[19] = 0x0B;
  key.g[127] = 0x04;
  key.y[127] = 0x09;
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const orvex::DsaPublicKey key = FuzzKey();
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  const std::uint8_t* payload = nullptr;
  std::size_t length = 0;
  const int result = orvex::VerifySignedBlobWithKey(copy.get(), size, key, &payload, &length);
  Check(result >= 0 && result <= 4);
  if (result == 0) Check(payload >= copy.get() && payload + length <= copy.get() + size);
  else Check(!payload && !length);
  return 0;
}
