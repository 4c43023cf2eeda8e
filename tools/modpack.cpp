// Packs an engine-module file from its parts with the system's own writer.
//
//   orvex_modpack --out FILE --scns FILE [--relo FILE | --relo-text FILE]
//                 [--strs FILE] [--unpc FILE [--unpr FILE]]
//                 [--version TEXT] [--build N] [--date DD.MM.YYYY]
//                 [--valid-until DD.MM.YYYY] [--flags N] [--entry N]
//                 [--base-build N] [--key N] [--stored]
//
// RELO offsets come as little-endian u32 values (--relo) or as numbers, one
// per line, decimal or 0x-hexadecimal (--relo-text). Paths are Linux paths.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/codecs.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "plugins/fetch/module_writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

bool ReadAll(const std::string& path, Bytes* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool ParseNumber(const std::string& text, std::uint32_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (*end != '\0' || v > 0xFFFFFFFFull) return false;
  *value = static_cast<std::uint32_t>(v);
  return true;
}

bool ParseDate(const std::string& text, std::uint32_t* packed) {
  unsigned day = 0, month = 0, year = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u%c", &day, &month, &year, &tail) != 3) return false;
  if (day < 1 || day > 31 || month < 1 || month > 12 || year > 0xFFFF) return false;
  *packed = orvex::PackDate(year, month, day);
  return true;
}

bool ReadReloText(const std::string& path, Bytes* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  out->clear();
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) continue;
    std::uint32_t v;
    if (!ParseNumber(line, &v)) return false;
    for (int k = 0; k < 4; ++k) out->push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  }
  return true;
}

int Usage(const char* why) {
  std::fprintf(stderr, "orvex_modpack: %s\n", why);
  std::fprintf(stderr,
               "usage: orvex_modpack --out FILE --scns FILE [--relo FILE | --relo-text FILE] [--strs FILE]\n"
               "       [--unpc FILE [--unpr FILE]] [--version TEXT] [--build N] [--date DD.MM.YYYY]\n"
               "       [--valid-until DD.MM.YYYY] [--flags N] [--entry N] [--base-build N] [--key N] [--stored]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  bool stored = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--stored") {
      stored = true;
    } else if (a.rfind("--", 0) == 0 && i + 1 < argc) {
      args[a.substr(2)] = argv[++i];
    } else {
      return Usage(("unexpected argument " + a).c_str());
    }
  }
  static const char* const kKnown[] = {"out",   "scns",    "relo",        "relo-text", "strs",       "unpc", "unpr",
                                       "version", "build", "date", "valid-until", "flags",     "entry", "base-build", "key"};
  for (const auto& [name, value] : args) {
    bool known = false;
    for (const char* k : kKnown) known = known || name == k;
    if (!known) return Usage(("unknown option --" + name).c_str());
  }
  if (!args.count("out") || !args.count("scns")) return Usage("--out and --scns are required");

  orvex::ModuleHeader header{};
  const std::string version = args.count("version") ? args["version"] : "";
  if (version.size() >= orvex::kModuleVersionTextSize) return Usage("version text too long");
  std::memcpy(header.version_text, version.data(), version.size());
  // The header is byte-packed: parse into aligned locals, then store.
  std::uint32_t build = 0, entry = 0, base_build = 0, flags = 0, date = 0, valid_until = 0;
  struct NumberField {
    const char* name;
    std::uint32_t* field;
  };
  const NumberField numbers[] = {{"build", &build}, {"entry", &entry}, {"base-build", &base_build}, {"flags", &flags}};
  for (const NumberField& f : numbers) {
    if (args.count(f.name) && !ParseNumber(args[f.name], f.field))
      return Usage((std::string("bad number for --") + f.name).c_str());
  }
  if (flags > 0xFF) return Usage("--flags takes one byte");
  if (args.count("date") && !ParseDate(args["date"], &date)) return Usage("bad --date");
  if (args.count("valid-until") && !ParseDate(args["valid-until"], &valid_until)) return Usage("bad --valid-until");
  header.build = build;
  header.entry_offset = entry;
  header.base_build = base_build;
  header.flags = static_cast<std::uint8_t>(flags);
  header.date = date;
  header.valid_until = valid_until;
  std::uint32_t key = orvex::DrawScrambleKey();
  if (args.count("key") && !ParseNumber(args["key"], &key)) return Usage("bad --key");

  std::vector<orvex::ModuleChunkData> chunks;
  auto add = [&](std::uint32_t tag, const char* option, bool as_text) {
    if (!args.count(option)) return true;
    orvex::ModuleChunkData chunk;
    chunk.tag = tag;
    if (!(as_text ? ReadReloText(args[option], &chunk.bytes) : ReadAll(args[option], &chunk.bytes))) {
      std::fprintf(stderr, "orvex_modpack: cannot read %s\n", args[option].c_str());
      return false;
    }
    chunks.push_back(std::move(chunk));
    return true;
  };
  if (args.count("relo") && args.count("relo-text")) return Usage("--relo and --relo-text exclude each other");
  if (args.count("unpr") && !args.count("unpc")) return Usage("--unpr needs --unpc");
  // The patch routine comes first so that its relocations precede every
  // chunk a companion patches.
  if (!add(orvex::kChunkTagUNPC, "unpc", false) || !add(orvex::kChunkTagUNPR, "unpr", false) ||
      !add(orvex::kChunkTagSCNS, "scns", false) || !add(orvex::kChunkTagRELO, "relo", false) ||
      !add(orvex::kChunkTagRELO, "relo-text", true) || !add(orvex::kChunkTagSTRS, "strs", false))
    return 1;

  const std::u16string out_path = win::LinuxToWindowsPath(args["out"]);
  if (out_path.empty()) return Usage("output path outside every drive");
  const win::HANDLE out = win::CreateFileW(out_path.c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_ALWAYS,
                                           win::FILE_ATTRIBUTE_NORMAL, 0);
  if (out == win::INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "orvex_modpack: cannot create %s (error %u)\n", args["out"].c_str(),
                 static_cast<unsigned>(win::GetLastError()));
    return 1;
  }
  const int result = orvex::WriteModuleFile(stored ? orvex::kWriteStoredChunks : 0, header, chunks, key, out);
  win::CloseHandle(out);
  if (result != 0) {
    std::fprintf(stderr, "orvex_modpack: writing %s failed (%d)\n", args["out"].c_str(), result);
    return 1;
  }
  return 0;
}
