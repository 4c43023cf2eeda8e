// The internet monitor's checking POP3 relay on 127.0.0.1. A mail program
// set to it logs in as "name@server[:port]"; the relay opens the server
// (only at the ports its limits allow), logs in there as "name" and passes
// the dialogue on line by line. Every message fetched with RETR is held in
// a temporary file, scanned, and delivered as the settings say: marked with
// the check result, and an infected one with its subject marked and its
// content replaced by a notice, or, when the relay may not change
// messages, as it came.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "outside/ngrd/http_proxy.h"
#include "outside/ngrd/proxy_io.h"

namespace orvex::ngrd {

// How messages are delivered; the internet monitor's POP3 settings.
struct Pop3Treatment {
  bool write = true;           // the relay may change messages
  std::uint32_t write_type = 2;  // check information: 0 none, 1 infected only, 2 all
  bool early_status = false;   // the status line goes out before the message is checked
  bool modify_subject = true;
  std::string subject = "[virus %VirusName%]";  // UTF-8
};

struct Pop3Limits {
  std::size_t line_bytes = 8 * 1024;                  // a command or an answer line
  std::uint64_t message_bytes = 64ull * 1024 * 1024;  // a message held for the scan
  std::size_t header_bytes = 256 * 1024;              // a message's header block that is changed
  int io_timeout_ms = 60 * 1000;
  std::vector<std::uint16_t> server_ports = {110};
  std::string temp_folder = "/tmp";
};

struct Pop3Hooks {
  // The message in `path`, fetched by `mailbox` ("name@server"); a threat's
  // name, or a verdict with `threat` set and the reason when it cannot be
  // scanned.
  std::function<ProxyVerdict(const std::string& path, const std::string& mailbox)> scan;
};

class Pop3Relay {
 public:
  Pop3Relay(Pop3Hooks hooks, Pop3Treatment treatment, Pop3Limits limits);
  ~Pop3Relay();
  Pop3Relay(const Pop3Relay&) = delete;
  Pop3Relay& operator=(const Pop3Relay&) = delete;

  // Listens on 127.0.0.1:`port` (0 picks one); false when it cannot bind.
  bool Start(std::uint16_t port);
  // Closes the listener and every session, and waits for their threads.
  void Stop();
  bool listening() const { return listener_.listening(); }
  std::uint16_t port() const { return listener_.port(); }

 private:
  using Connection = io::LoopbackListener::Connection;
  void Serve(Connection* connection);

  Pop3Hooks hooks_;
  Pop3Treatment treatment_;
  Pop3Limits limits_;
  io::LoopbackListener listener_;
};

}  // namespace orvex::ngrd
