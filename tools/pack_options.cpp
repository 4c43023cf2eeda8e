/*
 * Turns a packer's command line into checked values and writes the finished module to disk.
 * ReadOptions comes first and collects texts in a map, from which ReadHeaderOptions then takes the
 * header fields, the caller's extra numbers and the key, using the parsers here. Option errors
 * travel back as text, the first one found ending the work, while the module writer prints its own
 * to stderr.
 */
#include "tools/pack_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/codecs.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"

namespace orvex::tools {

std::string ReadOptions(int argc, char** argv, const std::vector<SwitchOption>& switches,
                        const std::vector<const char*>& known, Options* args) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    bool was_switch = false;
    for (const SwitchOption& s : switches) {
      if (a == std::string("--") + s.name) {
        *s.set = true;
        was_switch = true;
      }
    }
    if (was_switch) continue;
    // The next argument is the value whatever it looks like, so "--entry --flags" stores "--flags"
    // under "entry". A repeated name keeps its last value, and a name at the very end has none and
    // is rejected.
    if (a.rfind("--", 0) == 0 && i + 1 < argc) {
      (*args)[a.substr(2)] = argv[++i];
    } else {
      return "unexpected argument " + a;
    }
  }
  for (const auto& [name, value] : *args) {
    bool is_known = false;
    for (const char* k : known) is_known = is_known || name == k;
    if (!is_known) return "unknown option --" + name;
  }
  return {};
}

bool ReadAll(const std::string& path, Bytes* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool ParseNumber(const std::string& text, std::uint32_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // Base 0 lets the prefix choose the radix: "0x10" gives 16, "010" gives 8. Text too large for
  // strtoull yields its maximum, which the range test rejects.
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (*end != '\0' || v > 0xFFFFFFFFull) return false;
  *value = static_cast<std::uint32_t>(v);
  return true;
}

bool ParseDate(const std::string& text, std::uint32_t* packed) {
  unsigned day = 0, month = 0, year = 0;
  char tail = 0;
  // The trailing %c catches leftovers: "01.02.2024" converts three fields, "01.02.2024x" four, and
  // so fails.
  if (std::sscanf(text.c_str(), "%u.%u.%u%c", &day, &month, &year, &tail) != 3) return false;
  if (day < 1 || day > 31 || month < 1 || month > 12 || year > 0xFFFF) return false;
  *packed = PackDate(year, month, day);
  return true;
}

std::string ReadHeaderOptions(const Options& args, const std::vector<NumberOption>& extra,
                              ModuleHeader* header, std::uint32_t* key) {
  auto option = [&](const char* name) -> const std::string* {
    auto it = args.find(name);
    return it == args.end() ? nullptr : &it->second;
  };
  *header = ModuleHeader{};
  const std::string* version = option("version");
  if (version) {
    if (version->size() >= kModuleVersionTextSize) return "version text too long";
    std::memcpy(header->version_text, version->data(), version->size());
  }
  // flags is read as a full word so that 0x100 can be refused below instead of being cut to 0.
  std::uint32_t build = 0, entry = 0, base_build = 0, flags = 0, date = 0, valid_until = 0;
  std::vector<NumberOption> numbers = {
      {"build", &build}, {"entry", &entry}, {"base-build", &base_build}, {"flags", &flags}};
  // Targets in `extra` are written as they parse, so they may already be changed when a later
  // option fails.
  numbers.insert(numbers.end(), extra.begin(), extra.end());
  for (const NumberOption& n : numbers) {
    const std::string* text = option(n.name);
    if (text && !ParseNumber(*text, n.value)) return std::string("bad number for --") + n.name;
  }
  if (flags > 0xFF) return "--flags takes one byte";
  if (const std::string* text = option("date"); text && !ParseDate(*text, &date)) return "bad --date";
  if (const std::string* text = option("valid-until"); text && !ParseDate(*text, &valid_until))
    return "bad --valid-until";
  header->build = build;
  header->entry_offset = entry;
  header->base_build = base_build;
  header->flags = static_cast<std::uint8_t>(flags);
  header->date = date;
  header->valid_until = valid_until;
  *key = DrawScrambleKey();
  if (const std::string* text = option("key"); text && !ParseNumber(*text, key)) return "bad --key";
  return {};
}

bool WriteModuleTo(const char* tool, const std::string& linux_path, const std::u16string& path, bool stored,
                   const ModuleHeader& header, const std::vector<ModuleChunkData>& chunks, std::uint32_t key) {
  const win::HANDLE out =
      win::CreateFileW(path.c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, 0);
  if (out == win::INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "%s: cannot create %s (error %u)\n", tool, linux_path.c_str(),
                 static_cast<unsigned>(win::GetLastError()));
    return false;
  }
  // The result is checked only after CloseHandle, so the handle is released on failure too.
  // CREATE_ALWAYS has already emptied an existing file, so a failed write does not bring its old
  // content back.
  const int result = WriteModuleFile(stored ? kWriteStoredChunks : 0, header, chunks, key, out);
  win::CloseHandle(out);
  if (result != 0) {
    std::fprintf(stderr, "%s: writing %s failed (%d)\n", tool, linux_path.c_str(), result);
    return false;
  }
  return true;
}

}  // namespace orvex::tools
