// Names for addresses in a running program: the variables of its executable, read from the ELF
// symbol table with libelf, moved to where the kernel loaded them (/proc/PID/maps). This is how the
// view says "waits on semaphore" where the kernel only knows a futex at 0x55d0c3a4e040.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace demo {

class Symbols {
public:
    // The data objects of the executable that process `pid` runs, placed at their run-time
    // addresses, as its live thread `tid` sees them: once the main thread has ended (pthread_exit),
    // the process's own /proc entries show no executable and no mappings, its other threads' do.
    // Empty when the executable or its mappings can't be read (another user's process, one that has
    // ended) or it has no symbols left (a stripped binary keeps only a few in .dynsym).
    static Symbols of(pid_t pid, pid_t tid);

    // The data objects of an ELF file at the addresses it was linked for, and its functions too
    // when asked. A symbol table or its names larger than `most_table`, or reaching past the file's
    // end, is not read: a file's headers may claim anything.
    static Symbols in_file(int fd, bool functions = false);

    // The data objects and functions of the executable at `path`, loaded `bias` bytes above where it
    // was linked: for a process that is gone, whose recorder noted both.
    static Symbols of_file(const std::string& path, std::uint64_t bias);
    static constexpr std::uint64_t most_table = 16 << 20;

    // The variable whose bytes hold `address`: a futex word sits somewhere inside a sem_t or a
    // pthread_cond_t, not necessarily at its start.
    std::optional<std::string> covering(std::uint64_t address) const;

    // Where the variable named `name` lies, and its size: the first data object of that name.
    struct Place {
        std::uint64_t start = 0, size = 0;
    };
    std::optional<Place> named(const std::string& name) const;

    // How far above its linked addresses the executable was loaded (0 for a file's own addresses).
    std::uint64_t bias() const { return bias_; }

    bool empty() const { return objects_.empty(); }

private:
    struct Object {
        std::uint64_t start = 0, size = 0;
        std::string name;
    };
    std::vector<Object> objects_;          // sorted by start
    std::optional<std::uint64_t> linked_;  // where the file asked its first byte to be loaded
    std::uint64_t bias_ = 0;
};

}  // namespace demo
