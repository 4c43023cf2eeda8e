// A recording SMTP server on 127.0.0.1 for the kernel service's tests: it
// speaks just enough ESMTP (EHLO, AUTH LOGIN, MAIL, RCPT, DATA, QUIT) to
// take one message per connection and keeps what each connection said.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvex::testing {

struct SmtpSession {
  std::vector<std::string> commands;  // every line the client sent outside DATA
  bool authenticated = false;
  std::string user, password;  // decoded from AUTH LOGIN
  std::string sender;          // inside MAIL FROM:<...>
  std::vector<std::string> recipients;
  std::string message;  // the data, dot-stuffing undone, without the closing dot
  bool delivered = false;
};

class SmtpPeer {
 public:
  SmtpPeer();
  ~SmtpPeer();
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  // RCPT TO is answered 550.
  void RefuseRecipients() { refuse_recipients_ = true; }
  // Sent in place of the 220 greeting (before the first connection).
  void SetGreeting(std::string bytes) { greeting_ = std::move(bytes); }
  // The connections ended so far.
  std::vector<SmtpSession> Sessions();
  std::size_t Connections() const { return connections_; }

 private:
  void Run();
  void Serve(int fd);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> refuse_recipients_{false};
  std::atomic<std::size_t> connections_{0};
  std::string greeting_ = "220 peer.test ESMTP\r\n";
  std::mutex lock_;
  std::vector<SmtpSession> sessions_;
  std::thread thread_;
};

}  // namespace orvex::testing
