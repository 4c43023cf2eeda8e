// Packs an engine module linked flat at address 0 (an ELF32 i386 executable
// kept with its relocations, `ld -q`) into an engine-module file with the
// system's own writer: the allocated sections become the SCNS image (bss as
// zeros), the R_386_32 fix-ups the RELO chunk, and a data file the STRS chunk.
//
//   orvex_elfpack --elf FILE --out FILE [--strs FILE] [--version TEXT]
//                 [--build N] [--date DD.MM.YYYY] [--valid-until DD.MM.YYYY]
//                 [--flags N] [--entry N] [--key N] [--stored]
//                 [--damage] [--container-version N]
//
// --damage flips a byte inside the chunk data and
// --container-version rewrites the file header's version field, for test
// copies that the loader must refuse. Paths are Linux paths.
#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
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

template <typename T>
bool ReadAt(const Bytes& file, std::size_t offset, T* out) {
  if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
  std::memcpy(out, file.data() + offset, sizeof(T));
  return true;
}

// The flat image and the offsets inside it that hold absolute addresses.
struct FlatImage {
  Bytes image;
  std::vector<std::uint32_t> fixups;
};

bool Flatten(const Bytes& elf, FlatImage* flat, std::string* why) {
  Elf32_Ehdr eh;
  if (!ReadAt(elf, 0, &eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_386 || eh.e_type != ET_EXEC) {
    *why = "not an ELF32 i386 executable";
    return false;
  }
  if (eh.e_entry != 0) {
    *why = "the entry point must be at address 0";
    return false;
  }
  std::vector<Elf32_Shdr> sections(eh.e_shnum);
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    if (eh.e_shentsize != sizeof(Elf32_Shdr) || !ReadAt(elf, eh.e_shoff + i * sizeof(Elf32_Shdr), &sections[i])) {
      *why = "bad section headers";
      return false;
    }
  }
  // Image: every allocated section at its address.
  std::uint64_t end = 0;
  for (const Elf32_Shdr& s : sections)
    if ((s.sh_flags & SHF_ALLOC) && s.sh_size) end = std::max<std::uint64_t>(end, std::uint64_t(s.sh_addr) + s.sh_size);
  if (end == 0 || end > (64u << 20)) {
    *why = "image empty or too large";
    return false;
  }
  flat->image.assign(end, 0);
  for (const Elf32_Shdr& s : sections) {
    if (!(s.sh_flags & SHF_ALLOC) || s.sh_type == SHT_NOBITS || !s.sh_size) continue;
    if (s.sh_offset > elf.size() || elf.size() - s.sh_offset < s.sh_size) {
      *why = "section outside the file";
      return false;
    }
    std::memcpy(flat->image.data() + s.sh_addr, elf.data() + s.sh_offset, s.sh_size);
  }
  // Fix-ups: absolute 32-bit relocations of allocated sections. Relative
  // ones stay right wherever the image lands.
  std::set<std::uint32_t> fixups;
  for (const Elf32_Shdr& rel : sections) {
    if (rel.sh_type == SHT_RELA) {
      *why = "RELA relocations are not expected for i386";
      return false;
    }
    if (rel.sh_type != SHT_REL || rel.sh_info >= sections.size() || !(sections[rel.sh_info].sh_flags & SHF_ALLOC))
      continue;
    if (rel.sh_link >= sections.size()) {
      *why = "relocations without a symbol table";
      return false;
    }
    const Elf32_Shdr& symtab = sections[rel.sh_link];
    for (std::uint32_t k = 0; k + sizeof(Elf32_Rel) <= rel.sh_size; k += sizeof(Elf32_Rel)) {
      Elf32_Rel r;
      if (!ReadAt(elf, rel.sh_offset + k, &r)) {
        *why = "relocation outside the file";
        return false;
      }
      const unsigned type = ELF32_R_TYPE(r.r_info);
      if (type == R_386_NONE || type == R_386_PC32 || type == R_386_PLT32) continue;
      if (type != R_386_32) {
        *why = "relocation type " + std::to_string(type) + " cannot be carried";
        return false;
      }
      Elf32_Sym sym;
      if (!ReadAt(elf, symtab.sh_offset + ELF32_R_SYM(r.r_info) * sizeof(Elf32_Sym), &sym)) {
        *why = "bad symbol";
        return false;
      }
      if (sym.st_shndx == SHN_ABS) continue;  // a constant, not an address in the image
      if (sym.st_shndx == SHN_UNDEF) {
        *why = "undefined symbol";
        return false;
      }
      if (r.r_offset > flat->image.size() - 4) {
        *why = "relocation outside the image";
        return false;
      }
      fixups.insert(r.r_offset);
    }
  }
  flat->fixups.assign(fixups.begin(), fixups.end());
  return true;
}

int Usage(const char* why) {
  std::fprintf(stderr, "orvex_elfpack: %s\n", why);
  std::fprintf(stderr,
               "usage: orvex_elfpack --elf FILE --out FILE [--strs FILE] [--version TEXT] [--build N]\n"
               "       [--date DD.MM.YYYY] [--valid-until DD.MM.YYYY] [--flags N] [--entry N] [--key N]\n"
               "       [--stored] [--damage] [--container-version N]\n");
  return 2;
}

// `data_start`: where the chunk data begins.
bool PatchFile(const std::string& path, bool damage, const std::uint32_t* version, std::uint32_t data_start) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!f) return false;
  if (version) {
    std::uint8_t bytes[4];
    for (int k = 0; k < 4; ++k) bytes[k] = static_cast<std::uint8_t>(*version >> (8 * k));
    f.seekp(orvex::kModuleFileHeaderOffset + 4);
    f.write(reinterpret_cast<const char*>(bytes), 4);
  }
  if (damage) {
    // A byte in the middle of the chunk data: the end of a DEFLATE stream
    // may be padding that no check sees.
    f.seekg(0, std::ios::end);
    const std::streamoff at = (data_start + f.tellg()) / 2;
    f.seekg(at);
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x5A);
    f.seekp(at);
    f.write(&c, 1);
  }
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  bool stored = false, damage = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--stored") {
      stored = true;
    } else if (a == "--damage") {
      damage = true;
    } else if (a.rfind("--", 0) == 0 && i + 1 < argc) {
      args[a.substr(2)] = argv[++i];
    } else {
      return Usage(("unexpected argument " + a).c_str());
    }
  }
  static const char* const kKnown[] = {"elf",   "out",   "strs",  "version", "build",            "date",
                                       "valid-until", "flags", "entry", "key", "container-version"};
  for (const auto& [name, value] : args) {
    bool known = false;
    for (const char* k : kKnown) known = known || name == k;
    if (!known) return Usage(("unknown option --" + name).c_str());
  }
  if (!args.count("elf") || !args.count("out")) return Usage("--elf and --out are required");

  orvex::ModuleHeader header{};
  const std::string version = args.count("version") ? args["version"] : "";
  if (version.size() >= orvex::kModuleVersionTextSize) return Usage("version text too long");
  std::memcpy(header.version_text, version.data(), version.size());
  // Parsed into aligned words first: the header is byte-packed.
  std::uint32_t build = 0, entry = 0, flags = 0, container_version = 0, date = 0, valid_until = 0;
  struct NumberField {
    const char* name;
    std::uint32_t* field;
  };
  const NumberField numbers[] = {
      {"build", &build}, {"entry", &entry}, {"flags", &flags}, {"container-version", &container_version}};
  for (const NumberField& f : numbers) {
    if (!args.count(f.name)) continue;
    if (!ParseNumber(args[f.name], f.field)) return Usage((std::string("bad number for --") + f.name).c_str());
  }
  if (flags > 0xFF) return Usage("--flags takes one byte");
  if (args.count("date") && !ParseDate(args["date"], &date)) return Usage("bad --date");
  if (args.count("valid-until") && !ParseDate(args["valid-until"], &valid_until)) return Usage("bad --valid-until");
  header.build = build;
  header.entry_offset = entry;
  header.flags = static_cast<std::uint8_t>(flags);
  header.date = date;
  header.valid_until = valid_until;
  std::uint32_t key = orvex::DrawScrambleKey();
  if (args.count("key") && !ParseNumber(args["key"], &key)) return Usage("bad --key");

  Bytes elf;
  if (!ReadAll(args["elf"], &elf)) {
    std::fprintf(stderr, "orvex_elfpack: cannot read %s\n", args["elf"].c_str());
    return 1;
  }
  FlatImage flat;
  std::string why;
  if (!Flatten(elf, &flat, &why)) {
    std::fprintf(stderr, "orvex_elfpack: %s: %s\n", args["elf"].c_str(), why.c_str());
    return 1;
  }
  std::vector<orvex::ModuleChunkData> chunks(1);
  chunks[0].tag = orvex::kChunkTagSCNS;
  chunks[0].bytes = std::move(flat.image);
  if (!flat.fixups.empty()) {
    orvex::ModuleChunkData relo;
    relo.tag = orvex::kChunkTagRELO;
    for (std::uint32_t offset : flat.fixups)
      for (int k = 0; k < 4; ++k) relo.bytes.push_back(static_cast<std::uint8_t>(offset >> (8 * k)));
    chunks.push_back(std::move(relo));
  }
  if (args.count("strs")) {
    orvex::ModuleChunkData strs;
    strs.tag = orvex::kChunkTagSTRS;
    if (!ReadAll(args["strs"], &strs.bytes) || strs.bytes.empty()) {
      std::fprintf(stderr, "orvex_elfpack: cannot read %s or it is empty\n", args["strs"].c_str());
      return 1;
    }
    chunks.push_back(std::move(strs));
  }

  const std::u16string out_path = win::LinuxToWindowsPath(args["out"]);
  if (out_path.empty()) return Usage("output path outside every drive");
  const win::HANDLE out = win::CreateFileW(out_path.c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_ALWAYS,
                                           win::FILE_ATTRIBUTE_NORMAL, 0);
  if (out == win::INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "orvex_elfpack: cannot create %s (error %u)\n", args["out"].c_str(),
                 static_cast<unsigned>(win::GetLastError()));
    return 1;
  }
  const int result = orvex::WriteModuleFile(stored ? orvex::kWriteStoredChunks : 0, header, chunks, key, out);
  win::CloseHandle(out);
  if (result != 0) {
    std::fprintf(stderr, "orvex_elfpack: writing %s failed (%d)\n", args["out"].c_str(), result);
    return 1;
  }
  if ((damage || args.count("container-version")) &&
      !PatchFile(args["out"], damage, args.count("container-version") ? &container_version : nullptr,
                 orvex::kModuleChunkTableOffset + static_cast<std::uint32_t>(sizeof(orvex::ModuleChunkHeader) *
                                                                             (chunks.size() + 1)))) {
    std::fprintf(stderr, "orvex_elfpack: cannot patch %s\n", args["out"].c_str());
    return 1;
  }
  return 0;
}
