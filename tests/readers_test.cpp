// The readers against what a hostile or unusual process can put in front of them: an executable
// whose symbol table claims a gigabyte, a program whose children come and go, a kernel thread, and a
// 32-bit program's calls.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "expect.hpp"
#include "snapshot.hpp"
#include "spawner.hpp"
#include "words.hpp"

namespace {

using demo::Clock;

// A copy of permit_drain in a fresh folder, its symbol table's size in the section header set to
// `claimed` bytes; the file itself grown (sparse) to `file_size` bytes when that is not 0.
std::string forged_copy(std::uint64_t claimed, off_t file_size)
{
    std::string dir = testing::TempDir() + "posix-demos-forged-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::string path = dir + "/permit_drain";
    std::filesystem::copy_file(
        demo::program_path("permit_drain"), path, std::filesystem::copy_options::overwrite_existing);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    Elf64_Ehdr header{};
    if (fd < 0 || pread(fd, &header, sizeof header, 0) != sizeof header ||
        header.e_ident[EI_CLASS] != ELFCLASS64)
        return {};
    for (int k = 0; k < header.e_shnum; ++k) {
        Elf64_Shdr section{};
        off_t at = static_cast<off_t>(header.e_shoff + static_cast<std::uint64_t>(k) * header.e_shentsize);
        if (pread(fd, &section, sizeof section, at) != sizeof section || section.sh_type != SHT_SYMTAB)
            continue;
        section.sh_size = claimed;
        if (pwrite(fd, &section, sizeof section, at) != sizeof section)
            return {};
    }
    if (file_size > 0 && ftruncate(fd, file_size) != 0)
        return {};
    close(fd);
    return path;
}

struct Cost {
    bool named = false;  // whether it found any variable
    double seconds = 0;
    long peak_kib = 0;  // the reading process's peak resident memory
};

// Reads the symbols of `path` in a child process of its own, so that its peak memory is its own.
Cost read_in_child(const std::string& path)
{
    auto start = Clock::now();
    pid_t child = fork();
    if (child == 0) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        _exit(fd >= 0 && !demo::Symbols::in_file(fd).empty() ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    return {WIFEXITED(status) && WEXITSTATUS(status) == 0,
        std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss};
}

TEST(Symbols, ATableThatClaimsAGigabyteIsNotRead)
{
    // Whole symbols' worth, as libelf wants a table to be.
    constexpr std::uint64_t gigabyte = (1ULL << 30) / sizeof(Elf64_Sym) * sizeof(Elf64_Sym);
    Cost honest = read_in_child(demo::program_path("permit_drain"));
    ASSERT_TRUE(honest.named) << "permit_drain's own symbols were not found";
    struct Case {
        const char* name;
        std::uint64_t claimed;
        off_t file_size;
    };
    const Case cases[] = {
        {"in a small file", gigabyte, 0},
        {"in a file of that size, all holes", gigabyte, static_cast<off_t>(gigabyte + (1 << 20))},
        {"a little past the file's end", 0, 0},  // claimed: set below to the file's size
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t claimed = c.claimed ? c.claimed
                                          : std::filesystem::file_size(demo::program_path("permit_drain")) /
                sizeof(Elf64_Sym) * sizeof(Elf64_Sym);
        std::string path = forged_copy(claimed, c.file_size);
        ASSERT_FALSE(path.empty()) << "could not forge the copy";
        Cost forged = read_in_child(path);
        std::filesystem::remove(path);
        EXPECT_FALSE(forged.named);
        EXPECT_LT(forged.seconds, 2.0);
        EXPECT_LT(forged.peak_kib - honest.peak_kib, 16 * 1024)
            << "peak " << forged.peak_kib << " KiB against " << honest.peak_kib << " KiB for the honest file";
    }
}

// What the view kept of each process is dropped once a snapshot no longer finds it.
TEST(KernelView, ForgetsTheChildrenThatHaveGone)
{
    Spawner spawner;
    ASSERT_GT(spawner.pid(), 0);
    demo::KernelView kernel;
    std::size_t most_seen = 0;
    for (auto until = Clock::now() + demo::seconds(2); Clock::now() < until;) {
        demo::Snapshot now = kernel.take(spawner.pid());
        ASSERT_LE(kernel.remembered(), now.processes.size());
        most_seen = std::max(most_seen, now.processes.size());
        std::this_thread::sleep_for(demo::milliseconds(10));
    }
    EXPECT_GT(most_seen, 1U) << "no snapshot caught a child";
}

// A kernel thread has no calls of a program: its syscall file says "0 ...", which is not a read.
TEST(KernelView, AKernelThreadIsSaidToBeOne)
{
    demo::Stat kthreadd = demo::read_stat(2);
    if (!kthreadd.kernel_thread)
        GTEST_SKIP() << "process 2 is not a kernel thread here (a process namespace of its own?)";
    demo::KernelView kernel;
    demo::Snapshot snapshot = kernel.take(2, false);
    ASSERT_FALSE(snapshot.processes.empty());
    ASSERT_FALSE(snapshot.processes.front().threads.empty());
    const demo::ThreadView& thread = snapshot.processes.front().threads.front();
    EXPECT_TRUE(thread.kernel_thread);
    EXPECT_EQ(demo::call_words(thread), "kernel thread");
}

}  // namespace
