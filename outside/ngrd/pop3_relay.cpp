/*
 * Runs POP3 sessions between a mail program and the server named in its login. Serve answers by
 * itself until a USER line leads to a connected server, then forwards one command at a time and
 * waits for its answer. A positive RETR answer takes its own path: the message is stored, scanned
 * whole and by its decoded base64 parts, and sent on with header and body kept or rebuilt. A
 * session's state sits in locals of Serve; hooks, treatment and limits are shared by the session
 * threads, so the scan hook can be called from several threads at once.
 */
#include "outside/ngrd/pop3_relay.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>

#include "common/codecs.h"

namespace orvex::ngrd {

using namespace io;

namespace {

// A line of a message may be far longer than a command.
constexpr std::size_t kMessageLineBytes = 1024 * 1024;
constexpr const char* kCheckField = "X-NGRD-Check";
// Base64 parts of one message scanned on their own, at most.
constexpr int kMaxDecodedParts = 100;

bool SendLine(int fd, const std::string& text) { return SendAll(fd, text + "\r\n"); }

std::string Chomp(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// The command word of a client's line, in capitals.
std::string CommandOf(const std::string& line) {
  std::string word;
  for (char c : line) {
    // The size test stops after nine characters, so a long word stays short and still matches no
    // command: "RETRIEVALS" gives "RETRIEVAL", not "RETR".
    if (c == ' ' || c == '\r' || c == '\n' || word.size() > 8) break;
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return word;
}

bool HasArgument(const std::string& line) {
  const std::string text = Chomp(line);
  const std::size_t space = text.find(' ');
  // Text must follow the space: "LIST 2" has an argument, "LIST" and "LIST " have none.
  return space != std::string::npos && text.find_first_not_of(' ', space) != std::string::npos;
}

// Commands whose positive answer goes on until a line holding only ".".
bool MultiLine(const std::string& command, const std::string& line) {
  if (command == "CAPA" || command == "TOP") return true;
  // "LIST" is answered with a list, "LIST 2" with a single status line. A wrong answer here would
  // leave Serve waiting for an end line that never comes, or leave lines unread that the next
  // command would take for its answer.
  return (command == "LIST" || command == "UIDL") && !HasArgument(line);
}

// Must be asked before a leading dot is removed: a text line "." arrives as ".." and is not the
// end.
bool IsEnd(const std::string& line) { return line == ".\r\n" || line == ".\n"; }

// A finding's name as a header may carry it.
std::string Printable(const std::string& name) {
  std::string out;
  // Dropping control characters keeps CR and LF out, which would otherwise start a new header
  // field. Bytes from 0x80 up pass, so UTF-8 names survive.
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F && out.size() < 200) out.push_back(c);
  return out.empty() ? "unknown" : out;
}

// The header block of a message as its fields, each with its continuation
// lines and its line ends.
std::vector<std::string> Fields(const std::string& header) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  while (at < header.size()) {
    std::size_t end = header.find('\n', at);
    end = end == std::string::npos ? header.size() : end + 1;
    const std::string line = header.substr(at, end - at);
    // A line starting with a space or tab continues the field before it, so a folded subject is
    // changed or dropped as a whole. line[0] exists because a line here holds at least one
    // character.
    if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) fields.back() += line;
    else fields.push_back(line);
    at = end;
  }
  return fields;
}

std::string FieldName(const std::string& field) {
  const std::size_t colon = field.find(':');
  // A line without a colon gets an empty name, which matches no field that Serve changes, so it is
  // kept as it is.
  return colon == std::string::npos ? std::string() : Lower(field.substr(0, colon));
}

// Every "%VirusName%" of the subject mark replaced by the finding's name.
std::string SubjectMark(std::string pattern, const std::string& name) {
  constexpr std::string_view kName = "%VirusName%";
  // The search resumes behind the inserted name, so a name that itself contains the placeholder
  // cannot loop forever.
  for (std::size_t at = 0; (at = pattern.find(kName, at)) != std::string::npos; at += name.size())
    pattern.replace(at, kName.size(), name);
  return pattern;
}

// The message as it is delivered: its (possibly changed) header block, and
// either the held body from `body_offset` or a replacement text.
struct Delivery {
  std::string header;
  // An offset into the held file; 0 with an empty header sends the whole file.
  std::uint64_t body_offset = 0;
  bool replace_body = false;
  std::string body;
};

// Sends the text dot-stuffed; `at_line_start` carries over between calls.
bool SendStuffed(int fd, const char* data, std::size_t length, bool* at_line_start) {
  std::string out;
  out.reserve(length + 16);
  for (std::size_t i = 0; i < length; ++i) {
    // A dot at a line start is doubled, or a text line "." would end the answer early. The caller
    // keeps the flag because one chunk may end with a line end and the next begin with the dot.
    if (*at_line_start && data[i] == '.') out.push_back('.');
    out.push_back(data[i]);
    *at_line_start = data[i] == '\n';
  }
  return SendAll(fd, out);
}

// Each base64 part of the message in `path`, decoded, to `visit` until it
// answers false: an attachment is scanned as its own bytes, not only as
// text inside the message. Parts begin after a boundary line ("--...");
// their header block says whether they are base64.
void ForEachBase64Part(const std::string& path, const std::function<bool(const std::string& bytes)>& visit) {
  std::ifstream in(path, std::ios::binary);
  // The message's own header block comes first, so a message without parts whose body is base64 is
  // decoded too.
  bool in_header = true, base64 = false, collecting = false;
  int parts = 0;
  std::string line, text;
  auto flush = [&]() -> bool {
    collecting = false;
    if (++parts > kMaxDecodedParts) return false;
    // Four characters give at most three bytes, and the extra 3 leave room for an incomplete last
    // group: 10 characters get 2 * 3 + 3 = 9 bytes.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    int size = 0;
    Base64Decode(text.data(), static_cast<int>(text.size()), bytes.data(), static_cast<int>(bytes.size()), &size);
    bytes.resize(static_cast<std::size_t>(std::max(size, 0)));
    text.clear();
    return bytes.empty() || visit(bytes);
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (in_header) {
      if (line.empty()) {
        in_header = false;
        // What the header block said takes effect for the lines that follow, and the flag is
        // cleared so that the next part does not inherit it.
        collecting = base64;
        base64 = false;
      } else if (Lower(line).rfind("content-transfer-encoding:", 0) == 0 &&
                 Lower(line).find("base64") != std::string::npos) {
        base64 = true;
      }
      continue;
    }
    // Standard base64 has no '-', so this line cannot belong to encoded text; it closes the part
    // being collected.
    if (line.rfind("--", 0) == 0) {
      if (collecting && !flush()) return;
      in_header = true;
      continue;
    }
    if (collecting) text += line;
  }
  // A single base64 body, or a last part without a closing boundary, ends with the file.
  if (collecting) flush();
}

}  // namespace

// The callback holds `this`, and sessions run only after Start. listener_ is the last member, so
// it is destroyed, and its threads joined, before the settings they read.
Pop3Relay::Pop3Relay(Pop3Hooks hooks, Pop3Treatment treatment, Pop3Limits limits)
    : hooks_(std::move(hooks)),
      treatment_(std::move(treatment)),
      limits_(std::move(limits)),
      listener_([this](Connection* connection) { Serve(connection); }) {}

Pop3Relay::~Pop3Relay() { Stop(); }

bool Pop3Relay::Start(std::uint16_t port) { return listener_.Start(port); }

void Pop3Relay::Stop() { listener_.Stop(); }

// Returning is how a session ends: the listener's thread then closes both sockets, so a failed
// read or send needs no cleanup here.
void Pop3Relay::Serve(Connection* connection) {
  const int client = connection->client;
  Reader from_client(client, limits_.io_timeout_ms);
  if (!SendLine(client, "+OK NGRD POP3 relay ready: USER name@server[:port]")) return;
  int server = -1;
  std::unique_ptr<Reader> from_server;
  std::string mailbox;

  // RETR's answer: the message held, scanned and delivered as the
  // treatment says. False when the session has to end.
  auto deliver = [&](const std::string& status) -> bool {
    HeldFile held(limits_.temp_folder);
    bool status_sent = false;
    if (treatment_.early_status) {
      if (!SendAll(client, status)) return false;
      status_sent = true;
    }
    std::uint64_t size = 0;
    // Without a temporary file the message is treated like one that is too large, and so is not
    // delivered unscanned.
    bool too_big = !held.ok();
    // The answer is read to its end even once the message is too big; the rest would otherwise be
    // taken for the next command's answer.
    for (;;) {
      std::string line;
      if (!from_server->ReadLine(kMessageLineBytes, &line)) return false;
      if (IsEnd(line)) break;
      // The sender doubled a leading dot: "..a" is stored as ".a", so the scan sees the real bytes
      // and `size` matches the file. SendStuffed doubles it again.
      if (line[0] == '.') line.erase(0, 1);
      size += line.size();
      if (size > limits_.message_bytes) too_big = true;
      if (!too_big && !held.Append(line.data(), line.size())) too_big = true;
    }
    if (too_big) {
      // A message that cannot be checked is not delivered.
      if (status_sent) return false;
      // Possible only while the status line is held back. After "+OK" an error line would read as
      // message text, so that case ends the session without the closing ".".
      return SendLine(client, "-ERR the message is too large to be checked");
    }
    ProxyVerdict verdict = hooks_.scan ? hooks_.scan(held.path(), mailbox) : ProxyVerdict{};
    if (hooks_.scan && !verdict.threat)
      ForEachBase64Part(held.path(), [&](const std::string& bytes) {
        HeldFile part(limits_.temp_folder);
        // A part that cannot be stored counts as a threat, with the reason in place of a name; the
        // first threat ends the walk.
        verdict = part.ok() && part.Append(bytes.data(), bytes.size()) ? hooks_.scan(part.path(), mailbox)
                                                                        : ProxyVerdict{true, "the message could not be checked"};
        return !verdict.threat;
      });

    // The header block: through the first empty line within the bound;
    // a message of header lines alone is all header.
    Delivery out;
    std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(size, limits_.header_bytes)), '\0');
    const ssize_t got = ::pread(held.fd(), head.data(), head.size(), 0);
    head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    std::size_t blank = head.find("\r\n\r\n");
    std::size_t mark = 4;
    if (const std::size_t bare = head.find("\n\n"); bare != std::string::npos && (blank == std::string::npos || bare < blank)) {
      blank = bare;
      mark = 2;
    }
    // False only when the header runs past header_bytes. The fields then stay empty, and a message
    // without a threat goes out unmarked.
    const bool has_header = blank != std::string::npos || size <= limits_.header_bytes;
    if (blank != std::string::npos) {
      // mark / 2 keeps the last field's line end and leaves out the empty line. For "A:
      // b\r\n\r\nhi" blank is 4, the header takes 6 bytes and the body starts at 8.
      out.header = head.substr(0, blank + mark / 2);
      out.body_offset = blank + mark;
    } else {
      out.header = has_header ? head : std::string();
      out.body_offset = has_header ? size : 0;
    }
    std::vector<std::string> fields = has_header ? Fields(out.header) : std::vector<std::string>{};
    const std::string eol = out.header.find("\r\n") != std::string::npos || !has_header ? "\r\n" : "\n";
    bool changed = false;
    // Type 1 marks threats only, type 2 clean messages too; without `write` nothing is marked.
    const bool mark_result = treatment_.write && (verdict.threat ? treatment_.write_type >= 1 : treatment_.write_type == 2);
    if (verdict.threat && treatment_.write) {
      const std::string name = Printable(verdict.name);
      // The content goes; a notice takes its place.
      std::vector<std::string> kept;
      bool has_subject = false;
      for (std::string& field : fields) {
        const std::string field_name = FieldName(field);
        // These fields describe the content being removed; left in, they would make the mail
        // program decode the plain notice as multipart or base64. New ones follow below.
        if (field_name == "content-type" || field_name == "content-transfer-encoding" ||
            field_name == "mime-version")
          continue;
        if (field_name == "subject" && treatment_.modify_subject) {
          has_subject = true;
          // With the mark "[virus X]", "Subject: Hi" becomes "Subject: [virus X] Hi"; the old
          // value brings its line end along.
          const std::size_t value = field.find_first_not_of(" \t", field.find(':') + 1);
          field = field.substr(0, field.find(':') + 1) + " " + SubjectMark(treatment_.subject, name) +
                  (value == std::string::npos ? eol : " " + field.substr(value));
        }
        kept.push_back(field);
      }
      if (!has_subject && treatment_.modify_subject)
        kept.push_back("Subject: " + SubjectMark(treatment_.subject, name) + eol);
      kept.push_back("MIME-Version: 1.0" + eol);
      kept.push_back("Content-Type: text/plain; charset=utf-8" + eol);
      kept.push_back("Content-Transfer-Encoding: 8bit" + eol);
      fields = std::move(kept);
      out.replace_body = true;
      out.body = "Монитор NGRD удалил из письма угрозу " + name + "." + eol;
      changed = true;
    }
    if (mark_result && (has_header || changed)) {
      fields.push_back(std::string(kCheckField) + ": " +
                       (verdict.threat ? "infected (" + Printable(verdict.name) + ")" : "clean") + eol);
      changed = true;
    }
    if (changed) {
      out.header.clear();
      for (const std::string& field : fields) out.header += field;
      // The empty line was cut off with the split above and has to be put back before the body.
      out.header += eol;
    } else {
      // As it came.
      out.header.clear();
      // The file still contains its own header, so sending starts at 0, and the cleared copy keeps
      // it from going out twice.
      out.body_offset = 0;
    }

    if (!status_sent && !SendAll(client, status)) return false;
    bool at_line_start = true;
    if (!SendStuffed(client, out.header.data(), out.header.size(), &at_line_start)) return false;
    if (out.replace_body) {
      if (!SendStuffed(client, out.body.data(), out.body.size(), &at_line_start)) return false;
    } else {
      char chunk[64 * 1024];
      for (std::uint64_t at = out.body_offset; at < size;) {
        const ssize_t read = ::pread(held.fd(), chunk, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, size - at)),
                                     static_cast<off_t>(at));
        // A short read ends the session, since a closing "." would present a cut message as
        // complete.
        if (read <= 0 || !SendStuffed(client, chunk, static_cast<std::size_t>(read), &at_line_start)) return false;
        at += static_cast<std::uint64_t>(read);
      }
    }
    return SendAll(client, at_line_start ? ".\r\n" : "\r\n.\r\n");
  };

  for (;;) {
    std::string line;
    if (!from_client.ReadLine(limits_.line_bytes, &line)) return;
    const std::string command = CommandOf(line);
    if (server < 0) {
      if (command == "QUIT") {
        SendLine(client, "+OK");
        return;
      }
      if (command == "CAPA") {
        if (!SendAll(client, "+OK\r\nUSER\r\n.\r\n")) return;
        continue;
      }
      if (command != "USER" || !HasArgument(line)) {
        if (!SendLine(client, "-ERR USER name@server[:port] first")) return;
        continue;
      }
      // CommandOf gave "USER" and HasArgument found text after a space, so five characters can be
      // cut; further spaces go next.
      std::string argument = Chomp(line).substr(5);
      argument.erase(0, argument.find_first_not_of(' '));
      // The last '@' divides, so the name may contain one: "a@b@host" logs in as "a@b" at "host".
      const std::size_t at = argument.rfind('@');
      Target target;
      // Replaces Target's default of 80 and stays when the argument names no port.
      target.port = "110";
      if (at == std::string::npos || at == 0 || !ParseAuthority(argument.substr(at + 1), &target)) {
        if (!SendLine(client, "-ERR USER name@server[:port] names no server")) return;
        continue;
      }
      // ParseAuthority accepted only 1 to 65535, so stoul cannot throw and the cast loses nothing.
      const auto port = static_cast<std::uint16_t>(std::stoul(target.port));
      if (std::find(limits_.server_ports.begin(), limits_.server_ports.end(), port) == limits_.server_ports.end()) {
        if (!SendLine(client, "-ERR the server's port is not a POP3 port")) return;
        continue;
      }
      const int fd = ConnectTo(target, limits_.io_timeout_ms);
      if (fd < 0) {
        if (!SendLine(client, "-ERR the server cannot be reached")) return;
        continue;
      }
      // From here the connection owns the socket and closes it, so the returns below leave fd
      // alone.
      if (!listener_.SetOrigin(connection, fd)) return;
      server = fd;
      from_server = std::make_unique<Reader>(fd, limits_.io_timeout_ms);
      std::string greeting;
      // The client was greeted at the start, so the server's greeting is checked but not passed
      // on.
      if (!from_server->ReadLine(limits_.line_bytes, &greeting) || greeting.compare(0, 3, "+OK") != 0) {
        SendLine(client, "-ERR the server did not greet");
        return;
      }
      mailbox = argument;
      // The rewritten line falls through to the common forwarding below, and the client gets the
      // server's answer to it.
      line = "USER " + argument.substr(0, at) + "\r\n";
    } else if (command == "STLS") {
      // The relay would see nothing of an encrypted session.
      if (!SendLine(client, "-ERR STLS is not offered through the relay")) return;
      continue;
    }
    if (!SendAll(server, line)) return;
    std::string status;
    if (!from_server->ReadLine(limits_.line_bytes, &status)) return;
    const bool ok = status.compare(0, 3, "+OK") == 0;
    if (command == "RETR" && ok) {
      if (!deliver(status)) return;
      continue;
    }
    if (!SendAll(client, status)) return;
    if (command == "QUIT") return;
    if (!ok || !MultiLine(command, line)) continue;
    for (;;) {
      std::string more;
      if (!from_server->ReadLine(kMessageLineBytes, &more)) return;
      // The relay cannot pass an encrypted session on.
      if (command == "CAPA" && CommandOf(more) == "STLS") continue;
      if (!SendAll(client, more)) return;
      if (IsEnd(more)) break;
    }
  }
}

}  // namespace orvex::ngrd
