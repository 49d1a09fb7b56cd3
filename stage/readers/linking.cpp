/*
 * Reports, through libelf, whether an ELF file's program headers include PT_INTERP.
 */
#include "linking.hpp"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

namespace demo {

namespace {

// Caps the scan, since the header count comes from the file itself.
constexpr std::size_t most_headers = 4096;  // a file's headers may claim anything

}  // namespace

std::optional<bool> asks_for_loader(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // An unreadable file gives nothing, as a non-ELF one does.
    if (fd < 0)
        return std::nullopt;
    elf_version(EV_CURRENT);
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    std::optional<bool> asks;
    std::size_t headers = 0;
    if (elf != nullptr && elf_kind(elf) == ELF_K_ELF && elf_getphdrnum(elf, &headers) == 0) {
        asks = false;
        // Stops at the first PT_INTERP. A header that fails to read counts as false, and the scan
        // goes on.
        for (std::size_t k = 0; k < headers && k < most_headers && !*asks; ++k) {
            GElf_Phdr header;
            asks = gelf_getphdr(elf, static_cast<int>(k), &header) != nullptr && header.p_type == PT_INTERP;
        }
    }
    if (elf != nullptr)
        elf_end(elf);
    close(fd);
    return asks;
}

}  // namespace demo
