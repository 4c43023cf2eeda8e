// orvex_samplesvc: the service that keeps submitted samples, a stand-in
// on the loopback address. Usage: orvex_samplesvc <port file> <store folder>.
// It listens on 127.0.0.1 at a port the kernel picks, writes that port to
// the port file, and answers one RELAY_REQUEST per connection (framing:
// relay_protocol.h) until SIGTERM or SIGINT.
//
// Each sample goes into a folder of its own in the store before the reply:
// "data" (the object's bytes, unscrambled for a "?c?" path), "key" (the
// request's text) and "items" (the item table as sent). The folder is
// named by the key when the key is a plain word, else "sample-<handle>".
// A sample is only ever read from a path: the service opens regular files
// with its own user's rights and never writes through a path it is given.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "outside/samples/relay_protocol.h"
#include "platform/paths.h"

namespace orvex::samples {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kResultOk = 0;
constexpr std::uint32_t kResultFailed = 1;
constexpr std::uint32_t kHeldAgain = 3;  // third status value of a sample held before
constexpr std::uint32_t kHeldOnce = 1;
constexpr std::uint8_t kScrambleByte = 0xA7;
constexpr int kConnectionMs = 5000;

struct Sample {
  std::uint32_t handle = 0;
  std::string key;
  std::string path;  // as the request gave it, UTF-8
  std::uint64_t size = 0;
  bool held_again = false;
  std::uint32_t state[5] = {};
};

class Store {
 public:
  explicit Store(std::string folder) : folder_(std::move(folder)) {}

  // The reply to one request: at most `capacity` bytes.
  std::vector<std::uint8_t> Answer(const std::vector<std::uint8_t>& request, std::uint32_t capacity);

 private:
  Sample* ByHandle(std::uint32_t handle) {
    auto it = samples_.find(handle);
    return it == samples_.end() ? nullptr : &it->second;
  }
  Sample* ByKey(const std::string& key) {
    for (auto& [handle, sample] : samples_)
      if (!key.empty() && sample.key == key) return &sample;
    return nullptr;
  }
  std::vector<std::uint8_t> Submit(const std::vector<std::uint8_t>& r);
  std::vector<std::uint8_t> Status(const std::vector<std::uint8_t>& r);
  std::vector<std::uint8_t> Value(const std::vector<std::uint8_t>& r, std::uint32_t capacity);
  bool SaveSample(const Sample& sample, const std::string& data, const std::string& items);

  std::string folder_;
  std::map<std::uint32_t, Sample> samples_;
  std::uint32_t next_handle_ = 1;
};

std::uint32_t Get32(const std::vector<std::uint8_t>& r, std::size_t at) {
  std::uint32_t v = 0;
  if (at + 4 <= r.size()) std::memcpy(&v, r.data() + at, 4);
  return v;
}

void Put32(std::vector<std::uint8_t>* r, std::size_t at, std::uint32_t v) {
  if (r->size() < at + 4) r->resize(at + 4);
  std::memcpy(r->data() + at, &v, 4);
}

std::vector<std::uint8_t> Words(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> reply;
  std::size_t at = 0;
  for (std::uint32_t w : words) Put32(&reply, (at++) * 4, w);
  return reply;
}

// An 8-bit text at `offset` that ends with its terminator inside the
// request, at most `max` bytes; false when it does not.
bool TextAt(const std::vector<std::uint8_t>& r, std::uint32_t offset, std::uint32_t length, std::uint32_t max,
            std::string* text) {
  text->clear();
  if (offset == 0) return true;
  if (length > max || offset > r.size() || r.size() - offset < std::uint64_t{length} + 1) return false;
  if (r[offset + length] != 0) return false;
  text->assign(reinterpret_cast<const char*>(r.data() + offset), length);
  return text->find('\0') == std::string::npos;
}

// A UTF-16 text at `offset`, terminated inside the request, at most `max`
// characters.
bool WideAt(const std::vector<std::uint8_t>& r, std::uint32_t offset, std::size_t max, std::u16string* text) {
  text->clear();
  if (offset == 0) return true;
  for (std::size_t at = offset; at + 2 <= r.size(); at += 2) {
    char16_t c;
    std::memcpy(&c, r.data() + at, 2);
    if (c == 0) return true;
    if (text->size() == max) return false;
    text->push_back(c);
  }
  return false;
}

bool PlainWord(const std::string& key) {
  if (key.empty() || key.size() > 80 || key[0] == '.') return false;
  for (char c : key)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

// The bytes of a regular file, read with this process's rights only.
bool ReadRegularFile(const std::string& path, std::string* bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxSampleBytes;
  bytes->clear();
  char block[65536];
  while (ok) {
    const ssize_t n = read(fd, block, sizeof(block));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes->append(block, static_cast<std::size_t>(n));
    if (bytes->size() > kMaxSampleBytes) ok = false;
  }
  close(fd);
  return ok;
}

bool WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  return static_cast<bool>(out);
}

bool Store::SaveSample(const Sample& sample, const std::string& data, const std::string& items) {
  const std::string name = PlainWord(sample.key) ? sample.key : "sample-" + std::to_string(sample.handle);
  const fs::path dir = fs::path(folder_) / name;
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return false;
  return WriteFile(dir / "data", data) && WriteFile(dir / "key", sample.key) && WriteFile(dir / "items", items);
}

// Sub-command 2: head of 40 bytes, then text, path, item table and values.
std::vector<std::uint8_t> Store::Submit(const std::vector<std::uint8_t>& r) {
  const std::vector<std::uint8_t> failed = Words({20, kResultFailed, 0, 0, 0});
  if (r.size() < 40) return failed;
  std::string text;
  std::u16string path;
  if (!TextAt(r, Get32(r, 8), Get32(r, 12), 2047, &text) || !WideAt(r, Get32(r, 36), 32767, &path)) return failed;
  const std::uint32_t items_offset = Get32(r, 28), count = Get32(r, 32);
  std::string items;
  if (items_offset != 0 || count != 0) {
    if (items_offset < 40 || items_offset > r.size() || count > (r.size() - items_offset) / 12) return failed;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t length = Get32(r, items_offset + 12 * i + 4), offset = Get32(r, items_offset + 12 * i + 8);
      if (offset > r.size() || length > r.size() - offset) return failed;
    }
    items.assign(reinterpret_cast<const char*>(r.data() + items_offset), count * 12);
  }
  Sample* held = ByKey(text);
  if (held != nullptr) {
    held->held_again = true;
    return Words({20, kResultOk, held->handle, kHeldAgain, 0});
  }
  std::string data;
  std::string linux_path;
  if (!path.empty()) {
    std::u16string_view windows = path;
    const bool scrambled = windows.size() >= 3 && windows[0] == u'?' && (windows[1] == u'c' || windows[1] == u'C') &&
                           windows[2] == u'?';
    if (scrambled) windows.remove_prefix(3);
    linux_path = win::WindowsToLinuxPath(windows);
    if (linux_path.empty() || !ReadRegularFile(linux_path, &data)) return failed;
    if (scrambled)
      for (char& c : data) c = static_cast<char>(c ^ kScrambleByte);
  }
  Sample sample;
  sample.handle = next_handle_++;
  sample.key = text;
  sample.path = linux_path;
  sample.size = data.size();
  if (!SaveSample(sample, data, items)) return failed;
  samples_[sample.handle] = sample;
  return Words({20, kResultOk, sample.handle, kHeldOnce, 0});
}

// Sub-command 7: status values and the key as the text.
std::vector<std::uint8_t> Store::Status(const std::vector<std::uint8_t>& r) {
  std::vector<std::uint8_t> reply = Words({125, kResultFailed});
  reply.resize(125);
  if (r.size() < 16) return reply;
  const Sample* sample = ByHandle(Get32(r, 8));
  if (sample == nullptr) return reply;
  std::uint32_t asked = Get32(r, 12);
  if (asked > 80) asked = 80;
  const std::uint32_t length = static_cast<std::uint32_t>(sample->key.size() < asked ? sample->key.size() : asked);
  Put32(&reply, 4, kResultOk);
  Put32(&reply, 8, 44);
  Put32(&reply, 12, length);
  Put32(&reply, 16, sample->handle);
  Put32(&reply, 20, static_cast<std::uint32_t>(sample->size));
  Put32(&reply, 24, sample->held_again ? kHeldAgain : kHeldOnce);
  for (int i = 0; i < 4; ++i) Put32(&reply, 28 + 4 * i, sample->state[i]);
  std::memcpy(reply.data() + 44, sample->key.data(), length);
  return reply;
}

// Sub-commands 9 and 10 (the client terminates texts itself): selector 1
// the key (8-bit text), 2 the size of the sample's bytes (a 32-bit value).
std::vector<std::uint8_t> Store::Value(const std::vector<std::uint8_t>& r, std::uint32_t capacity) {
  std::vector<std::uint8_t> failed = Words({capacity, kResultFailed, 0});
  if (r.size() < 20) return failed;
  const Sample* sample = ByHandle(Get32(r, 8));
  if (sample == nullptr) return failed;
  std::string value;
  std::uint32_t tag = 0;
  const std::uint32_t selector = Get32(r, 12);
  if (selector == 1) {
    tag = 0x08001;
    value = sample->key;
  } else if (selector == 2) {
    tag = 0x04002;
    const std::uint32_t size = static_cast<std::uint32_t>(sample->size);
    value.assign(reinterpret_cast<const char*>(&size), 4);
  } else {
    return failed;
  }
  const std::uint32_t room = capacity > 24 ? capacity - 24 : 0;
  std::uint32_t wanted = Get32(r, 16);
  if (wanted > room) wanted = room;
  const std::uint32_t length = static_cast<std::uint32_t>(value.size() < wanted ? value.size() : wanted);
  std::vector<std::uint8_t> reply = Words({capacity, kResultOk, 12, tag, length, 24});
  reply.resize(24 + length);
  std::memcpy(reply.data() + 24, value.data(), length);
  return reply;
}

std::vector<std::uint8_t> Store::Answer(const std::vector<std::uint8_t>& r, std::uint32_t capacity) {
  std::vector<std::uint8_t> reply;
  // The length word must tell the request's own size.
  if (r.size() < 8 || Get32(r, 0) != r.size()) {
    reply = Words({capacity, kResultFailed});
  } else {
    switch (Get32(r, 4)) {
      case 1: {
        std::u16string path;
        const std::uint32_t offset = Get32(r, 8);
        const bool ok = r.size() >= 12 && (offset == 0 || offset == 12) && WideAt(r, offset, 260, &path);
        reply = Words({20, ok ? 1u : 0u, 0, 0, 0});
        break;
      }
      case 2:
        reply = Submit(r);
        break;
      case 3:
      case 6: {
        std::string key;
        const bool ok = r.size() >= 16 && TextAt(r, Get32(r, 8), Get32(r, 12), 80, &key);
        Sample* sample = ok ? ByKey(key) : nullptr;
        if (Get32(r, 4) == 3) {
          reply = Words({8, sample != nullptr ? kResultOk : kResultFailed});
        } else {
          if (sample != nullptr) sample->held_again = true;
          reply = Words({12, sample != nullptr ? 1u : 0u, sample != nullptr ? sample->handle : 0u});
        }
        break;
      }
      case 4:
      case 5: {
        Sample* sample = r.size() >= 16 ? ByHandle(Get32(r, 8)) : nullptr;
        if (sample != nullptr && Get32(r, 4) == 5) {
          const std::string name = PlainWord(sample->key) ? sample->key : "sample-" + std::to_string(sample->handle);
          std::error_code error;
          fs::remove_all(fs::path(folder_) / name, error);
          samples_.erase(sample->handle);
        }
        reply = Words({8, sample != nullptr ? kResultOk : kResultFailed});
        break;
      }
      case 7:
        reply = Status(r);
        break;
      case 8: {
        Sample* sample = r.size() >= 32 ? ByHandle(Get32(r, 8)) : nullptr;
        if (sample != nullptr)
          for (int i = 0; i < 5; ++i) sample->state[i] = Get32(r, 12 + 4 * i);
        reply = Words({8, sample != nullptr ? kResultOk : kResultFailed});
        break;
      }
      case 9:
      case 10:
        reply = Value(r, capacity);
        break;
      default:
        reply = Words({capacity, kResultFailed});
        break;
    }
  }
  if (reply.size() > capacity) reply.resize(capacity);
  return reply;
}

volatile sig_atomic_t g_stop = 0;

void OnStop(int) { g_stop = 1; }

void Serve(int listener, Store& store) {
  while (!g_stop) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;  // EINTR on a stop signal
    const std::int64_t deadline = MonotonicMs() + kConnectionMs;
    std::uint32_t head[2] = {};
    if (ReceiveAll(fd, head, sizeof(head), deadline) && head[0] <= kMaxRequestBytes && head[1] <= kMaxReplyBytes) {
      std::vector<std::uint8_t> request(head[0]);
      if (ReceiveAll(fd, request.data(), head[0], deadline)) {
        const std::vector<std::uint8_t> reply = store.Answer(request, head[1]);
        const std::uint32_t length = static_cast<std::uint32_t>(reply.size());
        if (SendAll(fd, &length, 4, deadline)) SendAll(fd, reply.data(), length, deadline);
      }
    }
    close(fd);
  }
}

}  // namespace
}  // namespace orvex::samples

int main(int argc, char** argv) {
  using namespace orvex::samples;
  if (argc != 3) {
    std::fprintf(stderr, "usage: orvex_samplesvc <port file> <store folder>\n");
    return 2;
  }
  struct sigaction stop{};
  stop.sa_handler = OnStop;  // no SA_RESTART: accept ends with EINTR
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::error_code error;
  std::filesystem::create_directories(argv[2], error);
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("orvex_samplesvc");
    return 1;
  }
  if (!WriteServicePort(argv[1], ntohs(address.sin_port))) {
    std::fprintf(stderr, "orvex_samplesvc: the port file cannot be written\n");
    return 1;
  }
  Store store(argv[2]);
  Serve(listener, store);
  close(listener);
  return 0;
}
