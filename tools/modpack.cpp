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
#include <fstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "plugins/fetch/module_writer.h"
#include "tools/pack_options.h"

namespace {

using orvex::tools::Bytes;
using orvex::tools::ParseNumber;
using orvex::tools::ReadAll;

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
  orvex::tools::Options args;
  bool stored = false;
  const std::string bad_option =
      orvex::tools::ReadOptions(argc, argv, {{"stored", &stored}},
                                {"out", "scns", "relo", "relo-text", "strs", "unpc", "unpr", "version", "build", "date",
                                 "valid-until", "flags", "entry", "base-build", "key"},
                                &args);
  if (!bad_option.empty()) return Usage(bad_option.c_str());
  if (!args.count("out") || !args.count("scns")) return Usage("--out and --scns are required");

  orvex::ModuleHeader header;
  std::uint32_t key = 0;
  const std::string complaint = orvex::tools::ReadHeaderOptions(args, {}, &header, &key);
  if (!complaint.empty()) return Usage(complaint.c_str());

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
  if (!orvex::tools::WriteModuleTo("orvex_modpack", args["out"], out_path, stored, header, chunks, key)) return 1;
  return 0;
}
