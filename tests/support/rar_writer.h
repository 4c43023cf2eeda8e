// A small RAR writer for test fixtures, written from the published format
// description: the 1.5-2.x archive layout, stored members and the 2.0
// compression method (literals, matches, repeated, old and short
// distances, table changes, and the audio mode with 1 to 4 channels), and
// solid archives. It does not compress with the 1.5 method and does not
// encrypt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvex::testing {

struct RarMember {
  std::string name;
  std::string data;
  enum Kind { kStored, kCompressed, kAudio, kDirectory } kind = kCompressed;
  int channels = 1;             // audio members: 1 to 4
  std::uint8_t version = 20;    // unpack version written in the header
  std::uint16_t extra_flags = 0;  // added to the header's flags as they are
  // Corrupt the written file CRC (the data is left as it is).
  bool wrong_crc = false;
  // Tables change every this many symbols (0: once).
  int table_every = 0;
};

struct RarArchive {
  std::vector<RarMember> members;
  bool solid = false;
  bool volume = false;
  // Blocks of another type (a comment) before the first member.
  bool comment_first = false;
  bool end_block = true;
};

std::string MakeRar(const RarArchive& archive);

// Contents for members: words and line ends, noise, and interleaved 8-bit
// samples of slow waves (one per channel).
std::string RarSampleText(std::size_t size, unsigned seed = 7);
std::string RarSampleNoise(std::size_t size, unsigned seed);
std::string RarSampleAudio(std::size_t frames, int channels);
// The RAR 2.0 stream of one member (with its tables first unless
// `continue_tables`).
std::string PackRar20(const std::string& data, bool audio, int channels, int table_every);

}  // namespace orvex::testing
