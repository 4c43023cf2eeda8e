// HTTP/1.0 peers on 127.0.0.1 for the update module's tests: an update
// server serving files the test made, with faults per path, and a proxy
// that takes absolute-URI requests, may demand Basic or NTLM with 407 and
// forwards to the server. Every request head is recorded as it arrived.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvex::testing {

enum class Fault {
  kNone,
  kStatus,          // `status` with an empty body
  kBadStatusLine,   // a first line that is not HTTP/x.y nnn
  kLongHeaderLine,  // a 2047-byte header line whose rest reads "Content-Length: 4"
  kSlowDrip,        // `drip_bytes` every `drip_ms`
  kShortBody,       // Content-Length past the body, then the end
  kLongBody,        // Content-Length short of the body sent
  kResetMidBody,    // half the body, then a reset
  kSilence,         // the request read, then nothing
  kNoLength,        // the body without Content-Length
};

// kNtlmFirstLeg asks for NTLM but takes any NTLM message as enough.
enum class Auth { kNone, kBasic, kNtlm, kNtlmFirstLeg, kOther };

struct PeerFile {
  std::string body;
  Fault fault = Fault::kNone;
  int status = 200;
  std::size_t drip_bytes = 64;
  int drip_ms = 50;
  Auth auth = Auth::kNone;
};

struct PeerRequest {
  std::string head;  // request line and headers up to the empty line
  int connection = 0;
};

class HttpPeer {
 public:
  // Server mode.
  HttpPeer();
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  // The proxy forwards to whatever absolute URL it is asked for.
  void BeProxy(Auth auth);
  // Credentials the peer accepts for Basic and NTLM ("DOMAIN\user" or
  // "user"); for NTLM the handshake must run on one connection.
  void SetCredentials(const std::string& user, const std::string& password);
  void Serve(const std::string& path, const PeerFile& file);

  std::uint16_t port() const { return port_; }
  std::string HostText() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<PeerRequest> Requests();
  // The NTLM handshakes that checked out, and those that did not.
  int NtlmPassed() const { return ntlm_passed_.load(); }
  int NtlmFailed() const { return ntlm_failed_.load(); }
  void Stop();

 private:
  struct Connection;
  void AcceptLoop();
  void Handle(int fd, int id);
  bool Authorised(int fd, int id, const std::map<std::string, std::string>& headers, Auth auth, bool proxy,
                  std::string* ntlm_state, bool* keep);
  // True when the connection is to end with a reset.
  bool Respond(int fd, const PeerFile& file);
  void Forward(int fd, const std::string& head);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::map<std::string, PeerFile> files_;
  std::vector<PeerRequest> requests_;
  bool proxy_ = false;
  Auth proxy_auth_ = Auth::kNone;
  std::string user_, password_;
  std::atomic<int> ntlm_passed_{0}, ntlm_failed_{0};
};

}  // namespace orvex::testing
