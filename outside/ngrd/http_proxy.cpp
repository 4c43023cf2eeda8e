/*
 * Answers one HTTP request per connection as a forward proxy, or opens a CONNECT tunnel. Serve
 * parses the request head, sends a rewritten request to the origin and reads the answer's head,
 * then lets the classify hook pick how the body travels. A held body goes into a temporary file
 * and is scanned before the client sees a byte; a passive one is streamed while a copy is kept for
 * the scan; an unchecked one is only relayed. A held download can turn passive midway, but never
 * back. Once any answer byte has gone out, no error status may follow it.
 */
#include "outside/ngrd/http_proxy.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "outside/ngrd/proxy_io.h"

namespace orvex::ngrd {
namespace {

using namespace io;

// ParseHead fills these with the name in lower case and the value without blanks at either end.
struct Header {
  std::string name;
  std::string value;
};

// The head's first line and its header fields; false when it is malformed.
bool ParseHead(const std::string& head, std::string* first, std::vector<Header>* headers) {
  std::size_t at = head.find('\n');
  if (at == std::string::npos) return false;
  *first = head.substr(0, at);
  if (!first->empty() && first->back() == '\r') first->pop_back();
  for (;;) {
    const std::size_t begin = at + 1;
    at = head.find('\n', begin);
    // A last line without its line break is dropped, not parsed.
    if (at == std::string::npos) break;
    std::string line = head.substr(begin, at - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    // A line that starts with a blank would continue the field before it; such folded fields make
    // the whole head malformed, as does an empty name.
    if (colon == std::string::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') return false;
    std::string value = line.substr(colon + 1);
    const std::size_t lead = value.find_first_not_of(" \t");
    value = lead == std::string::npos ? std::string() : value.substr(lead);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    headers->push_back({Lower(line.substr(0, colon)), value});
  }
  return true;
}

// Compares exactly, so `name` must be given in lower case. Of repeated fields the first wins, and
// the pointer holds only as long as the vector is left unchanged.
const std::string* FindHeader(const std::vector<Header>& headers, const char* name) {
  for (const Header& header : headers)
    if (header.name == name) return &header.value;
  return nullptr;
}

// Fields that speak about one connection and not about the message. They are dropped in both
// directions because the proxy writes its own Connection and body framing.
bool HopByHop(const std::string& name) {
  static const char* const kNames[] = {"connection", "proxy-connection", "keep-alive", "proxy-authorization",
                                       "proxy-authenticate", "te", "trailer", "transfer-encoding", "upgrade"};
  for (const char* hop : kNames)
    if (name == hop) return true;
  return false;
}

// "http://host[:port][/path]"; a user part or another scheme is refused.
bool ParseTarget(const std::string& url, Target* target) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() <= kScheme.size() || Lower(url.substr(0, kScheme.size())) != kScheme) return false;
  const std::size_t authority_end = url.find_first_of("/?#", kScheme.size());
  target->path = authority_end == std::string::npos ? "/" : url.substr(authority_end);
  if (target->path[0] != '/') target->path.insert(0, "/");
  if (const std::size_t hash = target->path.find('#'); hash != std::string::npos) target->path.resize(hash);
  // Without a path `authority_end` is npos; the count stays huge after the subtraction and substr
  // stops at the end of the text.
  return ParseAuthority(url.substr(kScheme.size(), authority_end - kScheme.size()), target);
}

void SendStatus(int fd, int status, const char* reason, const std::string& text) {
  const std::string body = text + "\r\n";
  SendAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace

std::uint32_t LoopbackClientProcess(std::uint16_t client_port, std::uint16_t server_port) {
  // The socket's inode from the kernel's table: "sl local rem st ... uid timeout inode".
  FILE* table = std::fopen("/proc/net/tcp", "re");
  if (!table) return 0;
  char line[512];
  unsigned long inode = 0;
  while (std::fgets(line, sizeof line, table)) {
    unsigned local_address = 0, local_port = 0, remote_address = 0, remote_port = 0, state = 0, uid = 0;
    unsigned long found = 0;
    // The table's heading line does not yield seven values and is skipped here.
    if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %u %*u %lu", &local_address, &local_port,
                    &remote_address, &remote_port, &state, &uid, &found) != 7)
      continue;
    // Both ends of a loopback connection are in the table. Taking the client's port as the local
    // one picks the client's socket, not the proxy's accepted one. The kernel prints the address
    // as the raw network-order word, hence htonl; ports are printed in host order and compare
    // directly.
    if (local_port == client_port && remote_port == server_port && local_address == htonl(INADDR_LOOPBACK) &&
        remote_address == htonl(INADDR_LOOPBACK) && found) {
      inode = found;
      break;
    }
  }
  std::fclose(table);
  if (!inode) return 0;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* processes = ::opendir("/proc");
  if (!processes) return 0;
  std::uint32_t owner = 0;
  while (dirent* entry = ::readdir(processes)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    // Keeps only names that are numbers throughout; "self" or "net" are not processes.
    if (!pid || *end) continue;
    const std::string folder = std::string("/proc/") + entry->d_name + "/fd";
    DIR* fds = ::opendir(folder.c_str());
    if (!fds) continue;
    while (dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char target[64];
      const ssize_t length = ::readlink((folder + "/" + fd->d_name).c_str(), target, sizeof target - 1);
      // readlink writes no terminating zero, so the comparison takes the length it returned.
      if (length > 0 && wanted.compare(0, std::string::npos, target, static_cast<std::size_t>(length)) == 0) {
        owner = static_cast<std::uint32_t>(pid);
        break;
      }
    }
    ::closedir(fds);
    if (owner) break;
  }
  ::closedir(processes);
  return owner;
}

HttpProxy::HttpProxy(ProxyHooks hooks, ProxyLimits limits)
    : hooks_(std::move(hooks)), limits_(std::move(limits)), listener_([this](Connection* c) { Serve(c); }) {}

// The listener's callback uses this object's hooks and limits, so it is stopped before they are
// destroyed.
HttpProxy::~HttpProxy() { Stop(); }

bool HttpProxy::Start(std::uint16_t port) { return listener_.Start(port); }

void HttpProxy::Stop() { listener_.Stop(); }

// Handles one connection from request head to last byte. Each early return ends the exchange;
// neither socket is closed here.
void HttpProxy::Serve(Connection* connection) {
  const int client = connection->client;
  Reader from_client(client, limits_.io_timeout_ms);
  std::string head;
  if (!from_client.ReadHead(limits_.head_bytes, &head)) {
    SendStatus(client, 400, "Bad Request", "The request head is malformed or too long.");
    return;
  }
  std::string first;
  std::vector<Header> headers;
  if (!ParseHead(head, &first, &headers)) {
    SendStatus(client, 400, "Bad Request", "The request head is malformed.");
    return;
  }
  // The first and last space delimit the address, so blanks inside it stay part of it. With a
  // single space both searches meet at the same place and the line is refused.
  const std::size_t space1 = first.find(' ');
  const std::size_t space2 = first.rfind(' ');
  if (space1 == std::string::npos || space2 == space1) {
    SendStatus(client, 400, "Bad Request", "The request line is malformed.");
    return;
  }
  const std::string method = first.substr(0, space1);
  const std::string url = first.substr(space1 + 1, space2 - space1 - 1);
  const std::string version = first.substr(space2 + 1);
  if (version != "HTTP/1.0" && version != "HTTP/1.1") {
    SendStatus(client, 400, "Bad Request", "Only HTTP/1.0 and HTTP/1.1 are served.");
    return;
  }
  // Has to come before ParseTarget, since CONNECT names "host:port" and not a URL. Bytes the
  // reader took in beyond the head are handed on, or the tunnel would lose them.
  if (method == "CONNECT") {
    Tunnel(connection, url, from_client.TakeBuffered());
    return;
  }
  Target target;
  if (!ParseTarget(url, &target)) {
    SendStatus(client, 400, "Bad Request", "The request names no http:// address.");
    return;
  }
  // Request bodies are forwarded by counted length only, and the field itself would be dropped as
  // hop-by-hop, leaving the origin unable to tell where the body ends.
  if (FindHeader(headers, "transfer-encoding")) {
    SendStatus(client, 411, "Length Required", "Request bodies need a Content-Length.");
    return;
  }
  std::uint64_t request_body = 0;
  if (const std::string* length = FindHeader(headers, "content-length")) {
    if (!ParseLength(*length, &request_body) || request_body > limits_.request_body_bytes) {
      SendStatus(client, 400, "Bad Request", "The request body's length is malformed or too long.");
      return;
    }
  }

  const int origin = ConnectTo(target, limits_.io_timeout_ms);
  if (origin < 0) {
    SendStatus(client, 502, "Bad Gateway", "The server cannot be reached.");
    return;
  }
  if (!listener_.SetOrigin(connection, origin)) return;

  // Host is rebuilt from the address and the client's own field dropped, so the origin is told the
  // same host the proxy connected to. An IPv6 host gets its brackets back: "::1" with port 8080
  // becomes "[::1]:8080".
  std::string request = method + " " + target.path + " HTTP/1.1\r\nHost: " +
                        (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host) +
                        (target.port == "80" ? "" : ":" + target.port) + "\r\n";
  for (const Header& header : headers)
    if (!HopByHop(header.name) && header.name != "host") request += header.name + ": " + header.value + "\r\n";
  // Asks the origin to close after its answer, which is what ends a body that has neither a length
  // nor chunks.
  request += "Connection: close\r\n\r\n";
  bool sent = SendAll(origin, request);
  char buffer[64 * 1024];
  for (std::uint64_t left = request_body; sent && left;) {
    // Reads through the same reader as the head, because the start of the body may already be in
    // its buffer. The cap at `left` keeps bytes after the body from being forwarded.
    const ssize_t got = from_client.Read(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, left)));
    if (got <= 0) return;
    sent = SendAll(origin, buffer, static_cast<std::size_t>(got));
    left -= static_cast<std::uint64_t>(got);
  }
  if (!sent) {
    SendStatus(client, 502, "Bad Gateway", "The server did not take the request.");
    return;
  }

  // The answer's head, past any interim 1xx answers.
  Reader from_origin(origin, limits_.io_timeout_ms);
  std::string status_line;
  std::vector<Header> answer;
  int status = 0;
  for (;;) {
    std::string answer_head;
    answer.clear();
    // Twelve characters is the shortest usable line, "HTTP/1.1 200"; the status digits start at
    // index 9.
    if (!from_origin.ReadHead(limits_.head_bytes, &answer_head) || !ParseHead(answer_head, &status_line, &answer) ||
        status_line.size() < 12 || status_line.compare(0, 7, "HTTP/1.") != 0 || status_line[8] != ' ' ||
        !std::isdigit(static_cast<unsigned char>(status_line[9]))) {
      SendStatus(client, 502, "Bad Gateway", "The server's answer is malformed.");
      return;
    }
    status = std::atoi(status_line.c_str() + 9);
    // Interim answers such as 100 are dropped and the next head is read. 101 leaves the loop as
    // well, since no further HTTP head follows a protocol switch.
    if (status >= 200 || status == 101) break;
  }
  if (status == 101) {
    SendStatus(client, 502, "Bad Gateway", "Protocol switches are not served.");
    return;
  }

  // These answers have no body whatever their fields say. Their Content-Length is therefore not
  // used as a count but passed on below as plain information.
  const bool no_body = method == "HEAD" || status == 204 || status == 304;
  const std::string* encoding = FindHeader(answer, "transfer-encoding");
  const bool chunked = !no_body && encoding && Lower(*encoding).find("chunked") != std::string::npos;
  // -1 means the length is not known beforehand: the body is chunked or lasts until the origin
  // closes.
  std::int64_t total = -1;
  if (!no_body && !chunked) {
    if (const std::string* length = FindHeader(answer, "content-length")) {
      std::uint64_t value = 0;
      // A length beyond what may be held is refused before anything is sent, unless
      // `passive_bytes` allows a large body to be streamed instead.
      if (!ParseLength(*length, &value) || (value > limits_.held_bytes && !limits_.passive_bytes)) {
        SendStatus(client, 502, "Bad Gateway", "The server's body is malformed or too long to hold.");
        return;
      }
      total = static_cast<std::int64_t>(value);
    }
  }
  // The origin's Content-Length is left out when there is a body, because each way of delivery
  // below adds its own framing.
  std::string answer_head = status_line + "\r\n";
  for (const Header& header : answer)
    if (!HopByHop(header.name) && (no_body || header.name != "content-length")) answer_head += header.name + ": " + header.value + "\r\n";

  ProxyClient who;
  who.host = target.host;
  who.port = static_cast<std::uint16_t>(std::stoul(target.port));
  if (const std::string* agent = FindHeader(headers, "user-agent")) who.user_agent = agent->substr(0, 1024);
  sockaddr_in peer{};
  socklen_t peer_length = sizeof peer;
  if (::getpeername(client, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0)
    who.process_id = LoopbackClientProcess(ntohs(peer.sin_port), listener_.port());
  if (who.process_id) {
    char program[4096];
    const ssize_t length =
        ::readlink(("/proc/" + std::to_string(who.process_id) + "/exe").c_str(), program, sizeof program - 1);
    if (length > 0) who.program.assign(program, static_cast<std::size_t>(length));
  }
  // Without a classify hook every download is held.
  const ProxyMode mode = hooks_.classify ? hooks_.classify(who) : ProxyMode::kHeld;
  if (mode == ProxyMode::kUnchecked) {
    // Passed as it comes, in the origin's own framing.
    std::string head_out = answer_head;
    if (total >= 0) head_out += "Content-Length: " + std::to_string(total) + "\r\n";
    // The chunk marks are still in the bytes relayed here, so the field removed as hop-by-hop has
    // to be put back.
    if (chunked) head_out += "Transfer-Encoding: chunked\r\n";
    if (!SendAll(client, head_out + "Connection: close\r\n\r\n")) return;
    // With an unknown length the counter stays at its maximum and the loop runs until the origin
    // ends or a send fails.
    for (std::uint64_t left = total >= 0 ? static_cast<std::uint64_t>(total) : UINT64_MAX; !no_body && left;) {
      const ssize_t got =
          from_origin.Read(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, left)));
      if (got <= 0 || !SendAll(client, buffer, static_cast<std::size_t>(got))) break;
      if (total >= 0) left -= static_cast<std::uint64_t>(got);
    }
    return;
  }

  HeldFile held(limits_.temp_folder);
  if (!held.ok()) {
    SendStatus(client, 502, "Bad Gateway", "The download cannot be held.");
    return;
  }

  // Progress notices and the receiver's commands.
  ProxyProgress progress{-1, url, &who, 0, total, NowMs()};
  std::uint32_t next_notice = progress.start_tick + limits_.first_notice_ms;
  bool noticed = false;
  bool passive = false;
  bool aborted = false;
  // Body bytes taken so far. Until `truncated` is set, the held file contains exactly this many.
  std::uint64_t received = 0;
  // A streamed body past what is held: its first `held_bytes` are scanned,
  // the rest passes unscanned, so the disk it takes stays bounded.
  bool truncated = false;
  // The held part first, then the rest as it comes.
  auto go_passive = [&]() -> bool {
    // Set before sending: even if the send fails, part of a head may be out, and the 502 for
    // broken downloads must then be withheld.
    passive = true;
    std::string head_out = answer_head;
    if (total >= 0) head_out += "Content-Length: " + std::to_string(total) + "\r\n";
    // A chunked body is sent on without its chunk marks and without a length, so closing the
    // connection marks its end.
    head_out += "Connection: close\r\n\r\n";
    return SendAll(client, head_out) && held.SendTo(client, received);
  };
  auto notify = [&](bool ended) -> bool {
    if (!hooks_.progress) return true;
    if (!ended) {
      // The signed difference survives the tick counter's wrap: with a notice due at 5 and the
      // clock at 4294967291, it is -10, not yet due.
      if (static_cast<std::int32_t>(NowMs() - next_notice) < 0) return true;
      next_notice = NowMs() + limits_.notice_interval_ms;
    } else if (!noticed) {
      // The closing notice is owed only if an earlier one was given; short downloads pass without
      // any.
      return true;
    }
    noticed = true;
    // -1 in place of a byte count tells the hook that the download has ended.
    progress.downloaded = ended ? -1 : static_cast<std::int64_t>(received);
    const ProxyCommand command = hooks_.progress(progress);
    if (command.id != -1) progress.id = command.id;
    // Command 2 aborts: the false travels back through `take` and stops the read loop. Command 1
    // switches a held download to passive.
    if (command.command == 2) {
      aborted = true;
      return false;
    }
    if (command.command == 1 && !passive && !ended) return go_passive();
    return true;
  };
  if (mode == ProxyMode::kPassive && !go_passive()) return;
  auto take = [&](const char* data, std::size_t length) -> bool {
    // Goes passive before the new piece is stored. With `passive_bytes` at 100000, 65536 received
    // and 65536 more arriving, the held 65536 are sent first and the new piece follows below, so
    // nothing is sent twice. A limit of 0 turns this switch off.
    if (!passive && limits_.passive_bytes && received + length > limits_.passive_bytes && !go_passive()) return false;
    if (!passive && limits_.passive_after_ms && NowMs() - progress.start_tick > limits_.passive_after_ms &&
        !go_passive())
      return false;
    // Must stay after the two switches above, which may already have made the download passive and
    // so lifted this limit.
    if (!passive && received + length > limits_.held_bytes) return false;
    if (passive && !truncated && received + length > limits_.held_bytes) {
      truncated = true;
      // Fills the file exactly to its limit: with `held_bytes` 100, 80 received and 50 arriving,
      // 20 are stored while all 50 go to the client. Later pieces skip the file.
      if (!held.Append(data, static_cast<std::size_t>(limits_.held_bytes - received))) return false;
    }
    if (!truncated && !held.Append(data, length)) return false;
    if (passive && !SendAll(client, data, length)) return false;
    // Counted before the notice, because a switch to passive inside `notify` sends `received`
    // bytes from the file, this piece included.
    received += length;
    return notify(false);
  };

  bool complete = true;
  if (no_body) {
  } else if (chunked) {
    // Only the zero-size chunk makes a chunked body complete; every other way out of the loop
    // counts as cut short.
    complete = false;
    for (;;) {
      std::string line;
      if (!from_origin.ReadLine(1024, &line)) break;
      std::size_t digits = 0;
      std::uint64_t size = 0;
      // At most 15 hex digits keep the size below 2^60, so it cannot overflow; a sixteenth fails
      // the check after the loop. "1A;x=1" gives 1 * 16 + 10 = 26.
      while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])) && digits < 15) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[digits])));
        size = size * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        ++digits;
      }
      if (digits == 0 || (digits < line.size() && line[digits] != ';' && line[digits] != '\r' &&
                          line[digits] != '\n' && line[digits] != ' '))
        break;
      if (size == 0) {
        std::string trailer;
        // Trailer fields are read and dropped.
        while (from_origin.ReadLine(limits_.head_bytes, &trailer) && trailer != "\r\n" && trailer != "\n") {
        }
        complete = true;
        break;
      }
      // Gives up on a chunk that could never be held before reading its data.
      if (!passive && received + size > limits_.held_bytes && !limits_.passive_bytes) break;
      bool ok = true;
      while (ok && size) {
        const ssize_t got = from_origin.Read(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, size)));
        ok = got > 0 && take(buffer, static_cast<std::size_t>(got));
        if (ok) size -= static_cast<std::uint64_t>(got);
      }
      std::string end;
      // The data of each chunk must be followed by a bare line break; anything else means the
      // sizes and the data no longer agree.
      if (!ok || !from_origin.ReadLine(4, &end) || (end != "\r\n" && end != "\n")) break;
    }
  } else {
    for (;;) {
      const std::uint64_t want = total >= 0 ? static_cast<std::uint64_t>(total) - received : sizeof buffer;
      if (total >= 0 && want == 0) break;
      const ssize_t got = from_origin.Read(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, want)));
      // Without a known length the origin's close is the regular end; with one, it falls through
      // to the next check and counts as cut short.
      if (got == 0 && total < 0) break;
      if (got <= 0 || !take(buffer, static_cast<std::size_t>(got))) {
        complete = false;
        break;
      }
    }
  }
  if (!complete) {
    // The row ends however the download did, an abort included.
    notify(true);
    // A passive client has had its head already and can only see the connection end; an aborted
    // download gets no answer at all.
    if (!passive && !aborted) SendStatus(client, 502, "Bad Gateway", "The server's body was cut short, too long or malformed.");
    return;
  }
  // Runs before the closing notice. In passive mode the file may hold only the first `held_bytes`
  // of the body.
  const ProxyVerdict verdict = hooks_.scan && !no_body ? hooks_.scan(held.path(), url, passive) : ProxyVerdict{};
  notify(true);
  if (passive) return;  // delivered already: the finding is only reported
  if (verdict.threat) {
    SendStatus(client, 403, "Forbidden", "The download holds a threat: " + verdict.name);
    return;
  }
  // The length is what was really received, so an answer of chunks of 26 and 10 bytes goes out
  // with "Content-Length: 36".
  SendAll(client, answer_head + (no_body ? std::string() : "Content-Length: " + std::to_string(received) + "\r\n") +
                      "Connection: close\r\n\r\n") &&
      held.SendTo(client, received);
}

// Relays bytes both ways without scanning them or calling the hooks. `early` is what the client
// sent right behind its request head.
void HttpProxy::Tunnel(Connection* connection, const std::string& authority, const std::string& early) {
  const int client = connection->client;
  Target target;
  // Drops any port a new Target starts with, so that the one checked below comes from the CONNECT
  // line.
  target.port.clear();
  if (!ParseAuthority(authority, &target)) {
    SendStatus(client, 400, "Bad Request", "CONNECT names no host and port.");
    return;
  }
  const auto port = static_cast<std::uint16_t>(std::stoul(target.port));
  // Checked before connecting, so a refused port is never contacted. An empty list refuses every
  // tunnel.
  if (std::find(limits_.tunnel_ports.begin(), limits_.tunnel_ports.end(), port) == limits_.tunnel_ports.end()) {
    SendStatus(client, 403, "Forbidden", "Tunnels to this port are not allowed.");
    return;
  }
  const int origin = ConnectTo(target, limits_.io_timeout_ms);
  if (origin < 0) {
    SendStatus(client, 502, "Bad Gateway", "The server cannot be reached.");
    return;
  }
  if (!listener_.SetOrigin(connection, origin) || !SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") ||
      (!early.empty() && !SendAll(origin, early)))
    return;
  // Both ways at once; a side that ends its sending has the other side's
  // sending ended too, and the tunnel ends when both have.
  const int sides[2] = {client, origin};
  // `peers[i]` receives what `sides[i]` sends; `open[i]` tells whether that side may still send.
  const int peers[2] = {origin, client};
  pollfd ends[2] = {};
  bool open[2] = {true, true};
  char buffer[64 * 1024];
  while ((open[0] || open[1]) && !listener_.stopping()) {
    // A side that ended is left out, or its hang-up would wake every poll.
    for (int i = 0; i < 2; ++i) ends[i] = {open[i] ? sides[i] : -1, POLLIN, 0};
    const int ready = ::poll(ends, 2, limits_.io_timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;  // idle past the time-out, or failed
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors also go on to recv, which first hands over data still waiting and then
      // reports the end or the failure.
      if (!open[i] || !(ends[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return;
      if (got == 0) {
        // Only this direction ends. A client that has finished sending can still receive the rest
        // of the origin's data.
        open[i] = false;
        ::shutdown(peers[i], SHUT_WR);
        continue;
      }
      if (!SendAll(peers[i], buffer, static_cast<std::size_t>(got))) return;
    }
  }
}

}  // namespace orvex::ngrd
