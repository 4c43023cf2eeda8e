// What the module packers share: their options (and the module header
// fields those fill), reading their input files and writing the module.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "plugins/fetch/module_writer.h"

namespace orvex::tools {

using Bytes = std::vector<std::uint8_t>;
using Options = std::map<std::string, std::string>;

// A switch: an option without a value.
struct SwitchOption {
  const char* name;  // without the leading "--"
  bool* set;
};

// Reads "--name value" pairs into *args and sets the switches met; every
// name must be one of `known`. Returns the complaint, or empty.
std::string ReadOptions(int argc, char** argv, const std::vector<SwitchOption>& switches,
                        const std::vector<const char*>& known, Options* args);

// The whole file; false when it does not open.
bool ReadAll(const std::string& path, Bytes* out);

// Decimal, 0x-hexadecimal or 0-octal, the whole text, at most 0xFFFFFFFF.
bool ParseNumber(const std::string& text, std::uint32_t* value);

// "DD.MM.YYYY", packed as the module header stores dates.
bool ParseDate(const std::string& text, std::uint32_t* packed);

// A number option parsed into an aligned word (the header is byte-packed).
struct NumberOption {
  const char* name;
  std::uint32_t* value;
};

// Fills the header from --version, --build, --entry, --base-build, --flags,
// --date and --valid-until, then parses `extra` number options, and sets
// *key from --key (else a drawn one). Missing options leave zeros. Returns
// the complaint for the usage message, or empty.
std::string ReadHeaderOptions(const Options& args, const std::vector<NumberOption>& extra,
                              ModuleHeader* header, std::uint32_t* key);

// Creates `path` (the Windows form of `linux_path`) and writes the module
// into it, stored or compressed. False after saying why on stderr, prefixed
// with `tool`.
bool WriteModuleTo(const char* tool, const std::string& linux_path, const std::u16string& path, bool stored,
                   const ModuleHeader& header, const std::vector<ModuleChunkData>& chunks, std::uint32_t key);

}  // namespace orvex::tools
