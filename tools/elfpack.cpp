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
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/codecs.h"
#include "platform/paths.h"
#include "plugins/fetch/module_writer.h"
#include "tools/pack_options.h"

namespace {

using orvex::tools::Bytes;
using orvex::tools::ReadAll;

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
  orvex::tools::Options args;
  bool stored = false, damage = false;
  const std::string bad_option = orvex::tools::ReadOptions(
      argc, argv, {{"stored", &stored}, {"damage", &damage}},
      {"elf", "out", "strs", "version", "build", "date", "valid-until", "flags", "entry", "key", "container-version"},
      &args);
  if (!bad_option.empty()) return Usage(bad_option.c_str());
  if (!args.count("elf") || !args.count("out")) return Usage("--elf and --out are required");

  orvex::ModuleHeader header;
  std::uint32_t key = 0, container_version = 0;
  const std::string complaint =
      orvex::tools::ReadHeaderOptions(args, {{"container-version", &container_version}}, &header, &key);
  if (!complaint.empty()) return Usage(complaint.c_str());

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
  if (!orvex::tools::WriteModuleTo("orvex_elfpack", args["out"], out_path, stored, header, chunks, key)) return 1;
  if ((damage || args.count("container-version")) &&
      !PatchFile(args["out"], damage, args.count("container-version") ? &container_version : nullptr,
                 orvex::kModuleChunkTableOffset + static_cast<std::uint32_t>(sizeof(orvex::ModuleChunkHeader) *
                                                                             (chunks.size() + 1)))) {
    std::fprintf(stderr, "orvex_elfpack: cannot patch %s\n", args["out"].c_str());
    return 1;
  }
  return 0;
}
