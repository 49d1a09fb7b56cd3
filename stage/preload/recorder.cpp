// The recorder preload library: `posix-demos trace` starts a program with it, and it notes every
// call that carries the program's story (threads, locks, semaphores, signals, processes, sleeps,
// prints) as a record in the shared buffer that posix-demos made and reads back at the end.
//
// A handler may run inside any recorded call, a fork may come between two, and the program may be
// killed at any moment, so appending a record uses only what is safe there: the clock, an atomic
// fetch-and-add for the slot, plain stores, and a release store that marks the record complete. The
// real calls are found once, at load, with dlsym(RTLD_NEXT).

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "recorder.hpp"

using namespace demo::trace;
using namespace recording;

// The interposers take the C library's declarations as they are (their parameter names differ from
// ours), and a handler or a start routine is kept as an address word, which is what a record holds.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name, performance-no-int-to-ptr)

#pragma GCC visibility push(hidden)
namespace recording {

Header* header = nullptr;
pid_t own_pid = 0;

// Per thread, in the initial-exec model (no allocation on first use, safe in a handler): the thread's
// id, and whether a recorded call is running another we'd record twice (sleep runs nanosleep where
// time is scaled) or a handler is running.
__thread pid_t own_tid __attribute__((tls_model("initial-exec"))) = 0;
__thread int inside __attribute__((tls_model("initial-exec"))) = 0;
__thread int handling __attribute__((tls_model("initial-exec"))) = 0;

std::int64_t now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

}  // namespace recording
#pragma GCC visibility pop

namespace {

Record* slots = nullptr;
// How many steady calls the thread has made since its last story call: the first few after each go
// with the story, so that a loop's flood never hides the post or the release next to a key press.
__thread unsigned steady_run __attribute__((tls_model("initial-exec"))) = 0;
constexpr unsigned steady_context = 64;

pid_t tid()
{
    if (own_tid == 0)
        own_tid = gettid();
    return own_tid;
}

}  // namespace

#pragma GCC visibility push(hidden)
namespace recording {

void append(const Note& note, const char* text, std::size_t length, const char* more, std::size_t more_length)
{
    if (header == nullptr)
        return;
    std::uint16_t flags = note.flags | (handling > 0 ? InHandler : 0);
    std::int64_t time = note.time != 0 ? note.time : now();
    int which = region_of(note.call, flags);
    if (which == story)
        steady_run = 0;
    else if (steady_run < steady_context && ++steady_run <= steady_context)
        which = story;
    Region& region = header->regions[which];
    std::uint64_t index = std::atomic_ref<std::uint64_t>(region.next).fetch_add(1, std::memory_order_relaxed);
    std::uint64_t slot = 0;
    if (index < region.head)
        slot = index;
    else if (region.ring > 0)
        slot = region.head + (index - region.head) % region.ring;
    else
        return;
    Record& record = slots[region.first + slot];
    std::atomic_ref<std::uint64_t>(record.seq).store(0, std::memory_order_relaxed);
    record.time = time;
    record.pid = own_pid;
    record.tid = tid();
    record.call = note.call;
    record.flags = flags;
    record.number = note.number;
    record.object = reinterpret_cast<std::uintptr_t>(note.object);
    record.value = note.value;
    record.extra = note.extra;
    record.length = static_cast<std::uint32_t>(length + more_length);
    std::size_t first = length < sizeof record.text ? length : sizeof record.text;
    if (text != nullptr)
        std::memcpy(record.text, text, first);
    std::size_t second = more_length < sizeof record.text - first ? more_length : sizeof record.text - first;
    if (more != nullptr)
        std::memcpy(record.text + first, more, second);
    std::atomic_ref<std::uint64_t>(record.seq).store(index + 1, std::memory_order_release);
}

// The real calls, found once.
#define REAL(name, ...) decltype(&::name) real_##name = nullptr;
CALLS(REAL)
#undef REAL
VfprintfChk real_vfprintf_chk = nullptr;

bool exit_noted = false;

}  // namespace recording
#pragma GCC visibility pop

namespace {

template <typename F> F next(const char* name, const char* version = nullptr)
{
    void* found = version != nullptr ? dlvsym(RTLD_NEXT, name, version) : nullptr;
    if (found == nullptr)
        found = dlsym(RTLD_NEXT, name);
    return reinterpret_cast<F>(found);
}

void find_real_calls()
{
#define FIND(name) real_##name = next<decltype(&::name)>(#name);
    CALLS(FIND)
#undef FIND
    real_vfprintf_chk = next<VfprintfChk>("__vfprintf_chk");
    // The condition variable calls come in two versions, and dlsym may give the old one, which
    // would misread the program's (current) objects: then the current one by name. A sanitizer's
    // runtime, when there is one, comes first and must not be skipped.
    auto current = [](auto& real, const char* name) {
        void* old = dlvsym(RTLD_NEXT, name, "GLIBC_2.2.5");
        if (old != nullptr && reinterpret_cast<void*>(real) == old)
            real = next<std::remove_reference_t<decltype(real)>>(name, "GLIBC_2.3.2");
    };
    current(real_pthread_cond_wait, "pthread_cond_wait");
    current(real_pthread_cond_timedwait, "pthread_cond_timedwait");
    current(real_pthread_cond_signal, "pthread_cond_signal");
    current(real_pthread_cond_broadcast, "pthread_cond_broadcast");
}

int load_bias(dl_phdr_info* info, std::size_t, void* bias)
{
    *static_cast<std::uint64_t*>(bias) = info->dlpi_addr;
    return 1;  // the first is the executable
}

void refuse(const char* what)
{
    const char* line[] = {
        "posix-demos trace: the recorder cannot set up its buffer: ", what, ": ", std::strerror(errno), "\n"};
    for (const char* part : line)
        (void)!::write(2, part, std::strlen(part));  // nothing better to do if stderr is gone
    ::_exit(1);
}

__attribute__((constructor)) void start_recording()
{
    find_real_calls();
    const char* where = std::getenv("POSIX_DEMOS_TRACE");
    if (where == nullptr)
        return;
    int fd = open(where, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        refuse(where);
    struct stat about { };
    if (fstat(fd, &about) != 0 || static_cast<std::size_t>(about.st_size) < records_offset)
        refuse(where);
    void* map =
        mmap(nullptr, static_cast<std::size_t>(about.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        refuse(where);
    auto* found = static_cast<Header*>(map);
    if (std::atomic_ref<std::uint64_t>(found->magic).load(std::memory_order_acquire) != magic) {
        errno = EINVAL;
        refuse(where);
    }
    own_pid = getpid();
    std::uint32_t fresh = 0;
    bool first = std::atomic_ref<std::uint32_t>(found->state).compare_exchange_strong(fresh, 1);
    if (first) {
        found->pid = own_pid;
        found->start = now();
        ssize_t length = readlink("/proc/self/exe", found->exe, sizeof found->exe - 1);
        found->exe[length > 0 ? length : 0] = '\0';
        dl_iterate_phdr(load_bias, &found->bias);
        // Sleeps and alarms run faster only where the time-scaling library is preloaded too.
        const char* preload = std::getenv("LD_PRELOAD");
        const char* scale = std::getenv("POSIX_DEMOS_TIME_SCALE");
        double value = scale != nullptr ? std::strtod(scale, nullptr) : 1;
        found->scale =
            preload != nullptr && std::strstr(preload, "libtimescale") != nullptr && value > 0 ? value : 1;
        std::atomic_ref<std::uint32_t>(found->state).store(2, std::memory_order_release);
    }
    slots = reinterpret_cast<Record*>(static_cast<char*>(map) + records_offset);
    header = found;
    append({.call = Call::ProcessStart, .value = first ? 0 : getppid()});
}

// A program that returns from main ends without calling exit() through us.
__attribute__((destructor)) void stop_recording()
{
    if (!exit_noted)
        append({.call = Call::Exit, .number = -1});
}

}  // namespace

// NOLINTEND(readability-inconsistent-declaration-parameter-name, performance-no-int-to-ptr)
