// The version calls on Linux: the block is the ELF section that the build
// puts into the executable; libelf finds it.

#include "uVersionBlock.h"
#include "uVersionFile.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace VersionFile {

namespace {

// A real block is a few hundred bytes; anything near this is not one.
constexpr size_t MaxBlockSize = 1 << 20;

struct TFd {
  int Fd;
  ~TFd() {
    if (Fd >= 0) ::close(Fd);
  }
};

struct TElfEnd {
  void operator()(Elf* elf) const { elf_end(elf); }
};

std::optional<std::vector<uint8_t>> ReadSection(const std::string& fileName) {
  if (elf_version(EV_CURRENT) == EV_NONE) return std::nullopt;
  const TFd file{::open(fileName.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.Fd < 0) return std::nullopt;
  const std::unique_ptr<Elf, TElfEnd> elf(elf_begin(file.Fd, ELF_C_READ, nullptr));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) return std::nullopt;
  size_t names = 0;
  if (elf_getshdrstrndx(elf.get(), &names) != 0) return std::nullopt;
  for (Elf_Scn* scn = elf_nextscn(elf.get(), nullptr); scn; scn = elf_nextscn(elf.get(), scn)) {
    GElf_Shdr header;
    if (!gelf_getshdr(scn, &header)) return std::nullopt;
    const char* name = elf_strptr(elf.get(), names, header.sh_name);
    if (!name || std::strcmp(name, VersionBlock::ElfSectionName) != 0) continue;
    if (header.sh_type == SHT_NOBITS) return std::nullopt;
    std::vector<uint8_t> bytes;
    for (Elf_Data* data = elf_getdata(scn, nullptr); data; data = elf_getdata(scn, data)) {
      if (data->d_size > MaxBlockSize - bytes.size()) return std::nullopt;
      if (data->d_buf) {
        const auto* p = static_cast<const uint8_t*>(data->d_buf);
        bytes.insert(bytes.end(), p, p + data->d_size);
      }
    }
    return bytes;
  }
  return std::nullopt;
}

}  // namespace

uint32_t GetVersionInfoSize(const std::string& fileName, uint32_t& handle) {
  handle = 0;
  const auto bytes = ReadSection(fileName);
  return bytes ? static_cast<uint32_t>(bytes->size()) : 0;
}

bool GetVersionInfo(const std::string& fileName, uint32_t /*handle*/, uint32_t size, void* block) {
  const auto bytes = ReadSection(fileName);
  if (!bytes || bytes->empty() || !block || size == 0) return false;
  std::memcpy(block, bytes->data(), std::min<size_t>(size, bytes->size()));
  return true;
}

bool QueryVersionValue(const void* block, uint32_t size, const std::string& subBlock, std::string& value) {
  if (!block) return false;
  return VersionBlock::QueryText({static_cast<const uint8_t*>(block), size}, subBlock, value);
}

}  // namespace VersionFile
