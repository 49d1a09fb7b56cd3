// The recorder's side of the shared buffer: mapping it, and appending one record to its ring by the
// protocol written down in trace_records.hpp.
//
// A handler may run inside any recorded call, a fork may come between two, and the program may be
// killed at any moment, so appending a record uses only what is safe there: the clock, atomics, plain
// stores, and the raw futex system call while it waits, boundedly, for its slot. It never waits on
// the program's own threads or signals, so it can't deadlock the program.

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <link.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "recorder.hpp"

using namespace demo::trace;
using namespace recording;

namespace {

Record* slots = nullptr;
std::uint64_t ring_mask = 0;  // as read once at attach and checked against the mapping
// The drainer's count of records taken when an append last gave up on it: while it has not moved
// since, appends give up at once instead of waiting again.
std::atomic<std::uint64_t> stalled_at{~std::uint64_t{0}};

constexpr std::int64_t patience_for_drainer = 1'000'000'000;  // ns without the drainer moving
constexpr std::int64_t patience_for_writer = 10'000'000;      // ns for another append to finish a slot

pid_t tid()
{
    if (own_tid == 0)
        own_tid = gettid();
    return own_tid;
}

void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void wake_drainer()
{
    if (std::atomic_ref<std::uint32_t>(header->wanted).exchange(1, std::memory_order_acq_rel) == 0)
        syscall(SYS_futex, &header->wanted, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Wakes the drainer, and sleeps until it has taken records (or a millisecond has passed): the raw
// futex call, safe in a handler, and no nanosleep that we or the time-scaling library interpose.
void wait_for_drainer(std::uint32_t passes_seen)
{
    wake_drainer();
    timespec most{0, 1'000'000};
    syscall(SYS_futex, &header->passes, FUTEX_WAIT, passes_seen, &most, nullptr, 0);
}

// Makes the slot append number `index`'s, waiting while the drainer takes the record that is in it;
// false when the record must be given up.
bool claim(Record& record, std::uint64_t index)
{
    std::atomic_ref<std::uint64_t> seq(record.seq);
    std::atomic_ref<std::uint64_t> drained(header->drained);
    std::int64_t waiting_since = 0, moved_at = 0;
    std::uint64_t drained_then = 0;
    for (unsigned tries = 0;; ++tries) {
        // Read before the slot, so that a drain between the two wakes the sleep below.
        std::uint32_t passes = std::atomic_ref<std::uint32_t>(header->passes).load(std::memory_order_acquire);
        std::uint64_t state = seq.load(std::memory_order_acquire);
        std::uint64_t owner = state >> 2;
        std::uint64_t tag = state & 3;
        if (tag == slot_free) {
            if (owner > index)
                return false;  // freed for a later lap: this number was given up
            if (seq.compare_exchange_weak(state, slot_state(index, slot_writing), std::memory_order_acquire,
                    std::memory_order_relaxed))
                return true;
            continue;
        }
        // An append a lap behind that is still writing was most likely put off the processor
        // in the middle, and is waited for a little; two laps behind, it will not finish (its
        // process was killed in it, or a handler jumped out of it).
        if (tag == slot_writing && owner + 2 * (ring_mask + 1) <= index)
            return false;
        if (tag != slot_writing && tag != slot_complete)
            return false;  // scribbled on
        std::uint64_t taken = drained.load(std::memory_order_relaxed);
        if (tag == slot_complete && taken == stalled_at.load(std::memory_order_relaxed))
            return false;
        // The drainer is usually a few records behind, and frees this slot within microseconds.
        if (tries < 256) {
            relax();
            continue;
        }
        std::int64_t time = now();
        if (waiting_since == 0) {
            waiting_since = moved_at = time;
            drained_then = taken;
        } else if (taken != drained_then) {
            moved_at = time;
            drained_then = taken;
        }
        if (tag == slot_writing && time - waiting_since > patience_for_writer)
            return false;
        if (tag == slot_complete && time - moved_at > patience_for_drainer) {
            stalled_at.store(taken, std::memory_order_relaxed);
            return false;
        }
        wait_for_drainer(passes);
    }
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
    std::uint64_t index =
        std::atomic_ref<std::uint64_t>(header->next).fetch_add(1, std::memory_order_relaxed);
    // Half full: time the drainer took a batch.
    if (index - std::atomic_ref<std::uint64_t>(header->drained).load(std::memory_order_relaxed) >
            ring_mask / 2 &&
        std::atomic_ref<std::uint32_t>(header->wanted).load(std::memory_order_relaxed) == 0)
        wake_drainer();
    Record& record = slots[index & ring_mask];
    if (!claim(record, index)) {
        std::atomic_ref<std::uint64_t>(header->dropped).fetch_add(1, std::memory_order_relaxed);
        return;
    }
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
    std::atomic_ref<std::uint64_t>(record.seq)
        .store(slot_state(index, slot_complete), std::memory_order_release);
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
    if (fstat(fd, &about) != 0 || about.st_size < 0 ||
        static_cast<std::size_t>(about.st_size) < records_offset) {
        close(fd);
        return false;
    }
    auto bytes = static_cast<std::size_t>(about.st_size);
    // Mapped whole now (posix-demos made the pages), so that appends take no page faults.
    void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        return false;
    auto* found = static_cast<Header*>(map);
    // The ring's size as posix-demos wrote it, checked against what is mapped: a program that wrote
    // over it before an exec must not make its next image write outside the mapping.
    std::uint64_t ring = found->slots;
    if (std::atomic_ref<std::uint64_t>(found->magic).load(std::memory_order_acquire) != magic || ring < 64 ||
        (ring & (ring - 1)) != 0 || ring > (bytes - records_offset) / sizeof(Record)) {
        munmap(map, bytes);
        errno = EINVAL;
        return false;
    }
    ring_mask = ring - 1;
    own_pid = getpid();
    std::uint32_t fresh = 0;
    bool first = std::atomic_ref<std::uint32_t>(found->state).compare_exchange_strong(fresh, 1);
    if (first) {
        found->pid = own_pid;
        found->start = now();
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
