/*
 * Runs a small HTTP/1.0 peer on threads: one accepts connections, and each connection gets a
 * worker that reads a request head, records it, checks the credentials and then answers from the
 * file table or relays to another server. A connection carries one exchange, except that an NTLM
 * challenge keeps it open for the next request. Settings, files, recorded requests, open
 * descriptors and the worker list sit behind one mutex, which is released before a reply is sent.
 * Blocking waits are cut into 100 ms polls so that Stop can end the threads.
 */
#include "tests/support/http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "tests/support/ntlm_check.h"

namespace orvex::testing {

namespace {

constexpr std::uint8_t kServerChallenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// send may take part of the buffer, so the loop goes on from what was accepted. MSG_NOSIGNAL turns
// a write to a closed connection into an error; without it SIGPIPE could end the whole test
// process.
bool SendText(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The head up to the empty line; false when the connection ended first.
bool ReadHead(int fd, std::string* head, const std::atomic<bool>& stopping) {
  head->clear();
  while (head->find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // The short timeout lets a worker with an idle client notice `stopping`; a timeout or an
    // interrupted poll just goes round again.
    int r = ::poll(&p, 1, 100);
    if (stopping.load()) return false;
    if (r <= 0) continue;
    char c;
    // One byte at a time, so nothing after the empty line is taken off the socket and the next
    // request on this connection starts at its own first byte.
    if (::recv(fd, &c, 1, 0) != 1) return false;
    *head += c;
  }
  // "GET /a HTTP/1.0 CR LF A: b CR LF CR LF" loses its last two bytes. Each remaining line then
  // ends in CR LF, which the loops in Headers and Forward count on.
  head->resize(head->size() - 2);  // keep the last header's CR LF
  return true;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Starts at the first CR LF, so the request line is skipped, and ends when nothing follows the
// last one. Names become lower case for the lookups in Authorised; a line without a colon is
// dropped, and of a repeated header the last value stays.
std::map<std::string, std::string> Headers(const std::string& head) {
  std::map<std::string, std::string> out;
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    std::size_t end = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, end - pos - 2);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      out[Lower(line.substr(0, colon))] = line.substr(v);
    }
    pos = end;
  }
  return out;
}

std::string StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

HttpPeer::HttpPeer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // The port stays zero, so the system picks a free one at bind; getsockname below reads back
  // which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::listen(listener_, 16);
  socklen_t length = sizeof(address);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, when the listener is ready and port_ is set.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpPeer::~HttpPeer() { Stop(); }

void HttpPeer::BeProxy(Auth auth) {
  std::lock_guard<std::mutex> lock(mutex_);
  proxy_ = true;
  proxy_auth_ = auth;
}

void HttpPeer::SetCredentials(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  user_ = user;
  password_ = password;
}

// A second call for the same path replaces the file. Handle copies the entry when it looks it up,
// so a response already running keeps the old one.
void HttpPeer::Serve(const std::string& path, const PeerFile& file) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_[path] = file;
}

std::vector<PeerRequest> HttpPeer::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// The order matters: the acceptor is joined first, so no worker can be added after the list is
// taken. The exchange makes a second call, such as the destructor's after an explicit Stop, return
// at once.
void HttpPeer::Stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // This wakes workers blocked on their sockets but leaves the close to Handle, which owns the
    // descriptor.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without the lock, because each worker takes mutex_ at the end of Handle to remove its
  // descriptor; holding it here would deadlock.
  for (auto& t : workers) t.join();
}

void HttpPeer::AcceptLoop() {
  int id = 0;
  while (!stopping_.load()) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // A connection that was accepted while Stop began gets no worker.
    if (stopping_.load()) {
      ::close(fd);
      break;
    }
    open_fds_.push_back(fd);
    // The number is copied into the lambda as the thread is made, so connections count from 1 and
    // a worker keeps its own number while `id` moves on.
    workers_.emplace_back([this, fd, n = ++id] { Handle(fd, n); });
  }
}

// True means the request may be served and nothing was sent. False means a refusal has gone out;
// *keep then tells whether the connection stays open for the client's next NTLM message or ends.
// *ntlm_state belongs to the calling Handle and carries the handshake from one request to the
// next.
bool HttpPeer::Authorised(int fd, int id, const std::map<std::string, std::string>& headers, Auth auth, bool proxy,
                          std::string* ntlm_state, bool* keep) {
  *keep = false;
  if (auth == Auth::kNone) return true;
  const int code = proxy ? 407 : 401;
  const std::string ask = proxy ? "Proxy-Authenticate: " : "WWW-Authenticate: ";
  auto it = headers.find(proxy ? "proxy-authorization" : "authorization");
  std::string given = it == headers.end() ? "" : it->second;
  std::string user, password;
  {
    // Copied so that the refusals below are sent without the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    user = user_;
    password = password_;
  }
  const std::string refusal_body = "denied";
  auto refuse = [&](const std::string& scheme_line) {
    SendText(fd, "HTTP/1.0 " + std::to_string(code) + " " + StatusText(code) + "\r\n" + ask + scheme_line +
                     "\r\nContent-Length: " + std::to_string(refusal_body.size()) + "\r\n\r\n" + refusal_body);
  };
  if (auth == Auth::kOther) {
    refuse("Negotiate");
    return false;
  }
  if (auth == Auth::kBasic) {
    // User "u" and password "p" give "u:p", so the header must read "Basic dTpw" exactly,
    // including the case of "Basic".
    std::string pair = user + ":" + password;
    if (given == "Basic " + Base64Of(ByteString(pair.begin(), pair.end()))) return true;
    refuse("Basic realm=\"orvex\"");
    return false;
  }
  // A request without an NTLM header falls through and is asked for one like kNtlm.
  if (auth == Auth::kNtlmFirstLeg && given.rfind("NTLM ", 0) == 0) return true;
  // NTLM: NEGOTIATE, our CHALLENGE, then AUTHENTICATE on this connection.
  if (given.rfind("NTLM ", 0) != 0) {
    refuse("NTLM");
    return false;
  }
  ByteString message = FromBase64(given.substr(5));
  int type = NtlmMessageType(message);
  if (type == 1) {
    *ntlm_state = "challenged:" + std::to_string(id);
    // "DOM\ann" puts DOM in the challenge. A plain "ann" puts WORKGROUP there, yet the check
    // further down still expects the client to answer with an empty domain.
    std::string domain = user.find('\\') == std::string::npos ? "" : user.substr(0, user.find('\\'));
    refuse("NTLM " + Base64Of(MakeNtlmChallenge(kServerChallenge, domain.empty() ? "WORKGROUP" : domain, "PEER")));
    *keep = true;
    return false;
  }
  NtlmAuthenticate authenticate;
  std::string expected_user = user, expected_domain;
  if (std::size_t slash = user.find('\\'); slash != std::string::npos) {
    expected_domain = user.substr(0, slash);
    expected_user = user.substr(slash + 1);
  }
  // The state must come from a challenge sent on this connection, so an AUTHENTICATE that arrives
  // first or on another connection fails. Parsing stands before the comparisons because they read
  // what it fills in.
  bool ok = type == 3 && *ntlm_state == "challenged:" + std::to_string(id) &&
            ParseNtlmAuthenticate(message, &authenticate) && authenticate.user == expected_user &&
            authenticate.domain == expected_domain && NtlmProofHolds(authenticate, kServerChallenge, password);
  // A challenge serves for one attempt; another needs a new NEGOTIATE.
  ntlm_state->clear();
  (ok ? ntlm_passed_ : ntlm_failed_).fetch_add(1);
  // The counters are raised before any answer leaves, so a test that has seen the reply reads the
  // new count.
  if (!ok) refuse("NTLM");
  return ok;
}

void HttpPeer::Handle(int fd, int id) {
  std::string ntlm_state;
  bool reset = false;
  for (;;) {
    std::string head;
    if (!ReadHead(fd, &head, stopping_)) break;
    bool proxy;
    Auth proxy_auth;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the answer, so a client that has its reply finds the request in
      // Requests().
      requests_.push_back({head, id});
      proxy = proxy_;
      proxy_auth = proxy_auth_;
    }
    auto headers = Headers(head);
    std::string line = head.substr(0, head.find("\r\n"));
    // For "GET /a HTTP/1.0" the last space is at 6, so two characters from position 4 give "/a".
    // The fixed 4 stands for a three-letter method and its space.
    std::string target = line.size() > 4 ? line.substr(4, line.rfind(' ') - 4) : "";
    bool keep = false;
    if (proxy) {
      if (target.rfind("http://", 0) != 0) {
        SendText(fd, "HTTP/1.0 400 Bad Request\r\n\r\n");
        break;
      }
      if (!Authorised(fd, id, headers, proxy_auth, true, &ntlm_state, &keep)) {
        if (keep) continue;
        break;
      }
      Forward(fd, head);
      break;
    }
    PeerFile file;
    bool found;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = files_.find(target);
      found = it != files_.end();
      if (found) file = it->second;
    }
    if (!found) {
      SendText(fd, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      break;
    }
    // Reached after the lookup, so an unknown path gets 404 without being asked for credentials.
    if (!Authorised(fd, id, headers, file.auth, false, &ntlm_state, &keep)) {
      if (keep) continue;
      break;
    }
    reset = Respond(fd, file);
    break;
  }
  if (reset) {
    // The linger of 0 makes the close a reset.
    std::lock_guard<std::mutex> lock(mutex_);
    // The entry goes and the descriptor closes under one lock. Otherwise Stop could shut down a
    // number the system had already given to another socket.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
    return;
  }
  ::shutdown(fd, SHUT_WR);
  // Let the client read what was sent before the descriptor goes.
  pollfd p{fd, POLLIN, 0};
  char sink[256];
  // Closing with unread input can make TCP send a reset and cost the client the end of the
  // response. Input is therefore discarded until the client closes or Stop is called.
  while (!stopping_.load() && ::poll(&p, 1, 100) >= 0) {
    if (p.revents && ::recv(fd, sink, sizeof(sink), MSG_DONTWAIT) <= 0) break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

bool HttpPeer::Respond(int fd, const PeerFile& file) {
  const std::string& body = file.body;
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  switch (file.fault) {
    case Fault::kNone:
      SendText(fd, "HTTP/1.0 200 OK\r\n" + length + "\r\n" + body);
      break;
    case Fault::kStatus:
      SendText(fd, "HTTP/1.0 " + std::to_string(file.status) + " " + StatusText(file.status) +
                       "\r\nContent-Length: 0\r\n\r\n");
      break;
    case Fault::kBadStatusLine:
      SendText(fd, "HTTP 200 OK\r\n" + length + "\r\n" + body);
      break;
    case Fault::kLongHeaderLine: {
      // The prefix is 7 characters and the padding 2040, together 2047. No CR LF follows, so
      // "Content-Length: 4" is still part of this line; a reader that cuts lines at 2047 would
      // take it for a header of its own.
      std::string pad = "X-Pad: " + std::string(2047 - 7, 'a');
      SendText(fd, "HTTP/1.0 200 OK\r\n" + pad + "Content-Length: 4\r\n\r\n" + body);
      break;
    }
    case Fault::kSlowDrip:
      if (!SendText(fd, "HTTP/1.0 200 OK\r\n" + length + "\r\n")) return false;
      // A body of 100 bytes with drip_bytes 64 goes out as 64 and then 36. drip_bytes must be
      // above zero for `at` to advance.
      for (std::size_t at = 0; at < body.size() && !stopping_.load(); at += file.drip_bytes) {
        if (!SendText(fd, body.substr(at, file.drip_bytes))) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(file.drip_ms));
      }
      break;
    case Fault::kShortBody:
      // A body of 10 bytes is announced as 110.
      SendText(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size() + 100) + "\r\n\r\n" + body);
      break;
    case Fault::kLongBody:
      // A body of 10 bytes is announced as 5.
      SendText(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size() / 2) + "\r\n\r\n" + body);
      break;
    case Fault::kResetMidBody: {
      SendText(fd, "HTTP/1.0 200 OK\r\n" + length + "\r\n" + body.substr(0, body.size() / 2));
      // Gives the client time to read the first half, since a reset can discard data it has
      // received but not yet read.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
      return true;
    }
    case Fault::kSilence:
      // Anything more the client sends is read and dropped; the wait ends when it closes or Stop
      // is called.
      while (!stopping_.load()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
          char c;
          if (::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) break;
        }
      }
      break;
    case Fault::kNoLength:
      SendText(fd, "HTTP/1.0 200 OK\r\n\r\n" + body);
      break;
  }
  return false;
}

void HttpPeer::Forward(int fd, const std::string& head) {
  // "GET http://host:port/path HTTP/1.0" becomes "GET /path HTTP/1.0" to
  // the host; the proxy's own headers stay here.
  std::string line = head.substr(0, head.find("\r\n"));
  std::string url = line.substr(4, line.rfind(' ') - 4);
  std::string rest = url.substr(7);
  std::string host = rest.substr(0, rest.find('/'));
  std::string path = rest.find('/') == std::string::npos ? "/" : rest.substr(rest.find('/'));
  std::uint16_t port = 80;
  if (std::size_t colon = host.find(':'); colon != std::string::npos) {
    port = static_cast<std::uint16_t>(std::stoi(host.substr(colon + 1)));
    host.resize(colon);
  }
  std::string forwarded = "GET " + path + line.substr(line.rfind(' ')) + "\r\n";
  std::size_t pos = head.find("\r\n") + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    std::string header = head.substr(pos, end - pos);
    std::string name = Lower(header.substr(0, header.find(':')));
    if (name != "proxy-authorization" && name != "proxy-connection") forwarded += header + "\r\n";
    pos = end + 2;
  }
  // Puts back the empty line that ReadHead cut off.
  forwarded += "\r\n";
  int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // inet_addr reads numeric addresses; host names are not looked up.
  address.sin_addr.s_addr = inet_addr(host.c_str());
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      !SendText(upstream, forwarded)) {
    ::close(upstream);
    SendText(fd, "HTTP/1.0 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  char buffer[4096];
  for (;;) {
    pollfd p{upstream, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (stopping_.load()) break;
    if (r <= 0) continue;
    ssize_t n = ::recv(upstream, buffer, sizeof(buffer), 0);
    // The end of the response is the upstream closing its side, not a Content-Length, so faulty
    // lengths pass through unchanged.
    if (n <= 0 || !SendText(fd, std::string(buffer, static_cast<std::size_t>(n)))) break;
  }
  ::close(upstream);
}

}  // namespace orvex::testing
