// Mail text for test fixtures: base64 in lines, as mail carries it.
#pragma once

#include <string>

#include "common/codecs.h"

namespace orvex::testing {

// `data` in base64, `line` characters a line, the lines joined by CR LF.
inline std::string Base64Lines(const std::string& data, std::size_t line = 76) {
  std::string flat(data.size() / 3 * 4 + 8, '\0');
  int size = 0;
  Base64Encode(data.data(), static_cast<int>(data.size()), flat.data(), static_cast<int>(flat.size()), &size);
  flat.resize(size > 0 ? static_cast<std::size_t>(size - 1) : 0);
  std::string out;
  for (std::size_t i = 0; i < flat.size(); i += line) out += (i ? "\r\n" : "") + flat.substr(i, line);
  return out;
}

}  // namespace orvex::testing
