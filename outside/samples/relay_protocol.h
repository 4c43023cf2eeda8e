// Our framing between the relays of RELAY_REQUEST messages (the kernel
// service, test peers) and the sample service on the loopback address: one
// request per connection. A request frame is {u32 request length, u32 reply
// capacity} and the request bytes; the reply frame is {u32 reply length}
// and at most `capacity` reply bytes. Integers little-endian.
#pragma once

#include <cstdint>
#include <string>

namespace orvex::samples {

constexpr std::uint32_t kMaxRequestBytes = 2088;      // the largest RELAY_REQUEST
constexpr std::uint32_t kMaxReplyBytes = 64 * 1024;   // what a relay asks back at most
constexpr std::uint64_t kMaxSampleBytes = 256ull << 20; // the largest sample the service keeps

// Where the sample service of the installation root writes its port, and
// where relays look for it.
std::string SampleServicePortFile();
// The port written in `file`; false when there is none.
bool ReadServicePort(const std::string& file, std::uint16_t* port);
// Writes the port so that readers never see half of it.
bool WriteServicePort(const std::string& file, std::uint16_t port);

// One request to the service at 127.0.0.1:`port`, all within `timeout_ms`.
// True with *reply_length set when a whole reply came (at most `capacity`
// bytes into `reply`).
bool ExchangeWithService(std::uint16_t port, const void* request, std::uint32_t length, void* reply,
                         std::uint32_t capacity, std::uint32_t* reply_length, int timeout_ms);

// Socket helpers of both sides: every byte within the deadline (a
// CLOCK_MONOTONIC time in ms); false on an error, the peer's close or time-out.
bool SendAll(int fd, const void* data, std::uint32_t length, std::int64_t deadline_ms);
bool ReceiveAll(int fd, void* data, std::uint32_t length, std::int64_t deadline_ms);
std::int64_t MonotonicMs();

}  // namespace orvex::samples
