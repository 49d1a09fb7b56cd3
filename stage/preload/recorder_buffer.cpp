// The recorder's side of the shared buffer: mapping it, and appending one record.
//
// A handler may run inside any recorded call, a fork may come between two, and the program may be
// killed at any moment, so appending a record uses only what is safe there: the clock, an atomic
// fetch-and-add for the slot, plain stores, and a release store that marks the record complete.

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "recorder.hpp"

using namespace demo::trace;
using namespace recording;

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

}  // namespace recording
#pragma GCC visibility pop

namespace {

int load_bias(dl_phdr_info* info, std::size_t, void* bias)
{
    *static_cast<std::uint64_t*>(bias) = info->dlpi_addr;
    return 1;  // the first is the executable
}

}  // namespace

#pragma GCC visibility push(hidden)
namespace recording {

bool attach(const char* where, double scale)
{
    int fd = open(where, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat about { };
    if (fstat(fd, &about) != 0 || static_cast<std::size_t>(about.st_size) < records_offset) {
        close(fd);
        return false;
    }
    void* map =
        mmap(nullptr, static_cast<std::size_t>(about.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        return false;
    auto* found = static_cast<Header*>(map);
    if (std::atomic_ref<std::uint64_t>(found->magic).load(std::memory_order_acquire) != magic) {
        errno = EINVAL;
        return false;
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
        found->scale = scale;
        std::atomic_ref<std::uint32_t>(found->state).store(2, std::memory_order_release);
    }
    slots = reinterpret_cast<Record*>(static_cast<char*>(map) + records_offset);
    header = found;
    append({.call = Call::ProcessStart, .value = first ? 0 : getppid()});
    return true;
}

}  // namespace recording
#pragma GCC visibility pop
