/*
 * Supplies input for version tests: ProgramData gives the values to build a block from, and
 * WriteElf puts a block's raw bytes into an object file at a path that TTempDir::File can name.
 * WriteElf does not look inside the bytes, so a damaged block can be stored as readily as a good
 * one. The TTempDir must outlive every use of its files. Set-up failures throw std::runtime_error.
 */
#pragma once
// Small ELF files for the version reader's tests, written with libelf: a
// relocatable object with no code, holding the version section (or not).

#include "uVersionBlock.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace VersionTest {

// Writes `path`; with `block` it gets a section named `section` holding it.
inline void WriteElf(const std::string& path, const std::optional<std::vector<uint8_t>>& block,
                     const std::string& section = VersionBlock::ElfSectionName) {
  // libelf requires this version handshake before its other calls.
  if (elf_version(EV_CURRENT) == EV_NONE) throw std::runtime_error("libelf too old");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  Elf* elf = elf_begin(fd, ELF_C_WRITE, nullptr);
  Elf64_Ehdr* header = elf ? elf64_newehdr(elf) : nullptr;
  if (!header) throw std::runtime_error(elf_errmsg(-1));
  header->e_ident[EI_DATA] = ELFDATA2LSB;
  header->e_type = ET_REL;
  header->e_machine = EM_X86_64;
  header->e_version = EV_CURRENT;

  // Section names: "", ".shstrtab", then the version section's.
  std::string names(1, '\0');
  names += ".shstrtab";
  names += '\0';
  // Offset of the name within the table: one NUL, nine characters and another NUL put it at 11.
  const size_t sectionName = names.size();
  names += section;
  names += '\0';

  // libelf keeps the pointer rather than copying, so each buffer must stay alive and unmoved until
  // elf_update has run.
  auto add = [&](void* bytes, size_t size, size_t name, uint32_t type) {
    Elf_Scn* scn = elf_newscn(elf);
    Elf_Data* data = elf_newdata(scn);
    data->d_buf = bytes;
    data->d_size = size;
    data->d_type = ELF_T_BYTE;
    data->d_align = 1;
    Elf64_Shdr* sh = elf64_getshdr(scn);
    sh->sh_name = static_cast<Elf64_Word>(name);
    sh->sh_type = type;
    sh->sh_flags = type == SHT_PROGBITS ? SHF_ALLOC : 0;
    return scn;
  };
  header->e_shstrndx = static_cast<Elf64_Half>(elf_ndxscn(add(names.data(), names.size(), 1, SHT_STRTAB)));
  // Declared outside the condition to last until elf_update. An empty block still gets a section,
  // of size zero; only nullopt leaves it out.
  std::vector<uint8_t> bytes = block.value_or(std::vector<uint8_t>{});
  if (block) add(bytes.data(), bytes.size(), sectionName, SHT_PROGBITS);
  // The result is kept so that the handle and descriptor are released before a failure throws.
  const bool ok = elf_update(elf, ELF_C_WRITE) >= 0;
  elf_end(elf);
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

// A private directory, removed with everything in it.
class TTempDir {
public:
  TTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvatch-version-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the string must be writable and is read afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    FPath = pattern;
  }
  ~TTempDir() {
    // The error_code overload reports failure without throwing from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }
  std::string File(const std::string& name) const { return (FPath / name).string(); }

private:
  std::filesystem::path FPath;
};

// The program's data, as the build lays it out.
inline VersionBlock::TVersionData ProgramData() {
  VersionBlock::TVersionData data;
  // Two 16-bit parts go in each word: 0x00010001 and 0x00000002 here.
  std::tie(data.Fixed.FileVersionMS, data.Fixed.FileVersionLS) = VersionBlock::PackVersion("1.1.0.2");
  std::tie(data.Fixed.ProductVersionMS, data.Fixed.ProductVersionLS) = VersionBlock::PackVersion("1.1.0.2");
  // Texts are UTF-8 and independent of the packed numbers: ProductVersion differs between the two.
  data.Strings = {{"CompanyName", "Ondrask"},
                  {"FileDescription", "Corvatch Tool"},
                  {"FileVersion", "1.1.0.2"},
                  {"InternalName", ""},
                  {"LegalCopyright", "© 2008 Ondrask"},
                  {"LegalTrademarks", ""},
                  {"OriginalFilename", ""},
                  {"ProductName", ""},
                  {"ProductVersion", "1.0.0.0"},
                  {"Comments", ""},
                  {"FileDate", "2008-Mar-18"}};
  return data;
}

}  // namespace VersionTest
