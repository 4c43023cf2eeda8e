// The internet monitor's checking HTTP proxy: a forward proxy on 127.0.0.1
// that holds each download in a temporary file, reports its progress, has
// it scanned when complete and delivers it only when clean. It connects to
// no host but the one a request names. CONNECT tunnels, to the ports that
// its limits allow, pass unchecked.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "outside/ngrd/proxy_io.h"

namespace orvex::ngrd {

struct ProxyVerdict {
  bool threat = false;
  std::string name;  // the finding's name when `threat`
};

// Who asks and for what, as the proxy sees it.
struct ProxyClient {
  std::uint32_t process_id = 0;  // 0: not found
  std::string program;           // its /proc/<pid>/exe, empty when unknown
  std::string user_agent;
  std::string host;
  std::uint16_t port = 0;
};

// One progress report of a held download. `downloaded` is -1 once it ended.
struct ProxyProgress {
  std::int32_t id;  // -1 until the receiver has given one
  std::string url;
  const ProxyClient* client;
  std::int64_t downloaded;
  std::int64_t total;  // -1: not known
  std::uint32_t start_tick;
};

struct ProxyCommand {
  std::int32_t id = -1;
  std::uint32_t command = 0;  // 0 none, 1 stream the rest unheld, 2 abort
};

enum class ProxyMode {
  kHeld,       // held, reported, scanned and delivered when clean
  kPassive,    // streamed, scanned at the end, reported only
  kUnchecked,  // passed as it comes
};

// The process on this machine whose TCP socket has the local port
// `client_port` and the peer port `server_port` on 127.0.0.1; 0 if none.
std::uint32_t LoopbackClientProcess(std::uint16_t client_port, std::uint16_t server_port);

struct ProxyHooks {
  // How the request is handled; none: every request is held.
  std::function<ProxyMode(const ProxyClient& client)> classify;
  // The complete body in `path`, downloaded from `url`; `streamed` when
  // the client has it already and a finding can only be reported.
  std::function<ProxyVerdict(const std::string& path, const std::string& url, bool streamed)> scan;
  std::function<ProxyCommand(const ProxyProgress& progress)> progress;
};

struct ProxyLimits {
  std::size_t head_bytes = 64 * 1024;                 // request or response head
  // A body held for the scan; of a longer streamed body this much is
  // scanned at the end.
  std::uint64_t held_bytes = 512ull * 1024 * 1024;
  std::uint64_t request_body_bytes = 16ull * 1024 * 1024;
  // Past either a held download streams on and is scanned at the end; 0: never.
  std::uint64_t passive_bytes = 0;
  std::uint32_t passive_after_ms = 0;
  std::uint32_t first_notice_ms = 0;                  // the display delay
  std::uint32_t notice_interval_ms = 250;
  // A read that waits longer ends its connection; an idle tunnel too.
  int io_timeout_ms = 60 * 1000;
  // The ports that CONNECT may open tunnels to; none: no tunnels.
  std::vector<std::uint16_t> tunnel_ports = {443};
  std::string temp_folder = "/tmp";
};

class HttpProxy {
 public:
  HttpProxy(ProxyHooks hooks, ProxyLimits limits);
  ~HttpProxy();
  HttpProxy(const HttpProxy&) = delete;
  HttpProxy& operator=(const HttpProxy&) = delete;

  // Listens on 127.0.0.1:`port` (0 picks one); false when it cannot bind.
  bool Start(std::uint16_t port);
  // Closes the listener and every connection, and waits for their threads.
  void Stop();
  bool listening() const { return listener_.listening(); }
  std::uint16_t port() const { return listener_.port(); }

 private:
  using Connection = io::LoopbackListener::Connection;
  void Serve(Connection* connection);
  // CONNECT `authority`: a tunnel passed unchecked both ways until either
  // side closes or it stays idle past the time-out.
  void Tunnel(Connection* connection, const std::string& authority, const std::string& early);

  ProxyHooks hooks_;
  ProxyLimits limits_;
  io::LoopbackListener listener_;
};

}  // namespace orvex::ngrd
