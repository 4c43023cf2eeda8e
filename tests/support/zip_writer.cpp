/*
 * Builds ZIP archives in memory and reads them back, with zlib doing the compression. MakeZip
 * passes once over the entries, writing local headers and data to the result while it gathers the
 * central directory in a second string, which it appends before the end record. ReadZip goes the
 * other way: from the end record to the central directory, and from there to each entry's data.
 * Both handle little-endian fields through small helpers that do no bounds checks.
 */
#include "tests/support/zip_writer.h"

#include <zlib.h>

#include <cstring>

namespace orvex::testing {
namespace {

void Put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
// The casts to unsigned bytes matter where char is signed: 0x80 would otherwise widen to a
// negative number and set the upper bits of the result.
std::uint32_t Get16(const std::string& s, std::size_t at) {
  return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8;
}
std::uint32_t Get32(const std::string& s, std::size_t at) { return Get16(s, at) | Get16(s, at + 2) << 16; }

// Window bits of -15 give raw DEFLATE without zlib's header and checksum, as ZIP stores it. One
// call with Z_FINISH is enough because the buffer is at least deflateBound long; the bound is
// asked for after deflateInit2, as it depends on the settings.
std::string Deflate(const std::string& data, int level = 9, int strategy = Z_DEFAULT_STRATEGY) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Inflate(const std::string& packed, std::size_t size) {
  std::string out(size, '\0');
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int r = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  if (r != Z_STREAM_END) return "<damaged>";
  return out;
}

}  // namespace

std::string DeflateRaw(const std::string& data) { return Deflate(data); }

std::string MakeZip(const std::vector<ZipEntry>& entries, const std::string& prefix) {
  std::string out = prefix, central;
  for (const ZipEntry& e : entries) {
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const std::string packed = e.method == 8 ? Deflate(e.data, e.level, e.strategy) : e.data;
    const std::uint32_t flags = (e.encrypted ? 1u : 0u) | (e.descriptor ? 8u : 0u);
    // Counts the prefix and the earlier entries: with a 100-byte prefix the first entry gets 100.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    Put32(out, 0x04034b50);
    Put16(out, 20);
    Put16(out, flags);
    Put16(out, e.method);
    Put32(out, 0x5A210000);  // a fixed time and date
    // With a descriptor the local header holds zeros and the real values follow the data; the
    // central record has them in both cases.
    Put32(out, e.descriptor ? 0 : crc);
    Put32(out, e.descriptor ? 0 : static_cast<std::uint32_t>(packed.size()));
    Put32(out, e.descriptor ? 0 : static_cast<std::uint32_t>(e.data.size()));
    Put16(out, static_cast<std::uint32_t>(e.name.size()));
    Put16(out, 0);
    out += e.name;
    out += packed;
    if (e.descriptor) {
      Put32(out, 0x08074b50);
      Put32(out, crc);
      Put32(out, static_cast<std::uint32_t>(packed.size()));
      Put32(out, static_cast<std::uint32_t>(e.data.size()));
    }
    Put32(central, 0x02014b50);
    Put16(central, 20);
    Put16(central, 20);
    Put16(central, flags);
    Put16(central, e.method);
    Put32(central, 0x5A210000);
    Put32(central, crc);
    Put32(central, static_cast<std::uint32_t>(packed.size()));
    Put32(central, static_cast<std::uint32_t>(e.data.size()));
    Put16(central, static_cast<std::uint32_t>(e.name.size()));
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put32(central, 0);
    Put32(central, offset);
    central += e.name;
  }
  // Must be taken before the directory is appended, or it would point past it.
  const std::uint32_t central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<std::uint32_t>(entries.size()));
  Put16(out, static_cast<std::uint32_t>(entries.size()));
  Put32(out, static_cast<std::uint32_t>(central.size()));
  Put32(out, central_offset);
  Put16(out, 0);
  return out;
}

std::vector<std::pair<std::string, std::string>> ReadZip(const std::string& bytes) {
  std::vector<std::pair<std::string, std::string>> entries;
  if (bytes.size() < 22) return entries;
  // The last match is wanted, since a prefix or entry data may contain the same four bytes.
  std::size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos || end + 22 > bytes.size()) return entries;
  const std::uint32_t count = Get16(bytes, end + 10);
  std::size_t at = Get32(bytes, end + 16);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + 46 > bytes.size() || Get32(bytes, at) != 0x02014b50) return {};
    const std::uint32_t method = Get16(bytes, at + 10), packed = Get32(bytes, at + 20), size = Get32(bytes, at + 24);
    const std::uint32_t name_length = Get16(bytes, at + 28), local = Get32(bytes, at + 42);
    const std::string name = bytes.substr(at + 46, name_length);
    if (local + 30 > bytes.size()) return {};
    // Name and extra lengths come from the local header, as they may differ from the central ones;
    // the packed size comes from the central record, because a descriptor entry has zeros here.
    const std::size_t data = local + 30 + Get16(bytes, local + 26) + Get16(bytes, local + 28);
    const std::string raw = bytes.substr(data, packed);
    entries.emplace_back(name, method == 8 ? Inflate(raw, size) : raw);
    // An entry named a.txt without extra field or comment advances this by 46 + 5 = 51.
    at += 46 + name_length + Get16(bytes, at + 30) + Get16(bytes, at + 32);
  }
  return entries;
}

}  // namespace orvex::testing
