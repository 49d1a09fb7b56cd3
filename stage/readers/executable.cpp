/*
 * Sorts a file into unreadable, not ELF, static or dynamic by reading its program headers with
 * libelf and looking for a PT_INTERP segment.
 */
#include "executable.hpp"

#include <memory>

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

namespace demo {

Linkage linkage(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Linkage::Unreadable;
    elf_version(EV_CURRENT);
    auto end = [](Elf* elf) { elf_end(elf); };
    std::unique_ptr<Elf, decltype(end)> elf(elf_begin(fd, ELF_C_READ_MMAP, nullptr), end);
    // Anything libelf can't open as ELF, or whose header count it can't give, stays NotElf.
    Linkage found = Linkage::NotElf;
    std::size_t segments = 0;
    if (elf && elf_kind(elf.get()) == ELF_K_ELF && elf_getphdrnum(elf.get(), &segments) == 0) {
        // A program that names an interpreter is started by the dynamic loader.
        found = Linkage::Static;
        for (std::size_t i = 0; i < segments; ++i) {
            GElf_Phdr segment;
            if (gelf_getphdr(elf.get(), static_cast<int>(i), &segment) != nullptr &&
                segment.p_type == PT_INTERP)
                found = Linkage::Dynamic;
        }
    }
    // The Elf handle is ended before the descriptor it reads through is closed.
    elf.reset();
    close(fd);
    return found;
}

}  // namespace demo
