// A small SMTP client for the service's own mail: one message to a list of
// recipients, AUTH LOGIN when a user name is given. Every reply is read
// within bounds and every step within a time-out; nothing it logs or
// reports holds the password.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::kernel {

constexpr std::uint16_t kSmtpDefaultPort = 25;

struct SmtpMessage {
  std::string host;
  std::uint16_t port = kSmtpDefaultPort;
  std::string user;      // AUTH LOGIN when not empty
  std::string password;
  std::string sender;
  std::vector<std::string> recipients;
  std::string content;  // header lines and body, CR LF, without the closing dot
};

// "host", "host:port" or "[address]:port": false when the port is not a
// number from 1 to 65535 or the host is empty.
bool SplitSmtpServer(std::string_view server, std::string* host, std::uint16_t* port);

// True when the text may stand in a header line or a command: no CR, LF or
// NUL in it.
bool IsSingleLine(std::string_view text);

// Delivers the message; false with a short reason in *failure. Each
// connection attempt and each reply waits at most `step_ms`; a set
// `cancel` (may be null) ends any wait within a fifth of a second.
bool SendSmtpMessage(const SmtpMessage& message, int step_ms, const std::atomic<bool>* cancel, std::string* failure);

}  // namespace orvex::kernel
