#include "trace_records.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace demo::trace {

namespace {

constexpr std::size_t most_slots = std::size_t{1} << 24;  // 2 GiB of ring
constexpr std::size_t most_images = 4096;
constexpr std::int64_t most_time = std::int64_t{1}
    << 62;  // 146 years after boot                 // processes whose executables are looked up

// Room for `count` records: addresses only, until records land, so that the vector never moves a
// million records to grow.
void make_room(std::vector<Record>& records, std::size_t count)
{
    records.reserve(count);
}

std::atomic_ref<std::uint64_t> shared(const std::uint64_t& word)
{
    return std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(word));
}

}  // namespace

std::uint64_t Recording::dropped() const
{
    std::uint64_t count = 0;
    for (const Gap& gap : gaps)
        count += gap.dropped;
    return count;
}

std::size_t Buffer::default_keep()
{
    std::size_t keep = std::size_t{1} << 22;
    if (const char* text = std::getenv("POSIX_DEMOS_TRACE_RECORDS")) {
        long value = std::strtol(text, nullptr, 10);
        if (value >= 64 && value <= (1L << 26))
            keep = static_cast<std::size_t>(value);
    }
    return keep;
}

Buffer::Buffer(std::size_t slots, std::size_t keep)
    : slots_(std::bit_ceil(std::clamp<std::size_t>(slots, 64, most_slots))),
      keep_(std::max<std::size_t>(keep, 2))
{
    bytes_ = records_offset + slots_ * sizeof(Record);
    fd_ = memfd_create("posix-demos-trace", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "memfd_create");
    // Sealed at its size: a program that opened it again could otherwise shrink it under our mapping.
    if (ftruncate(fd_, static_cast<off_t>(bytes_)) != 0 ||
        fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        int error = errno;
        close(fd_);
        throw std::system_error(error, std::generic_category(), "ftruncate");
    }
    // Its pages made now, not by the program's first lap of appends, one fault per 32 records.
    map_ = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, 0);
    if (map_ == MAP_FAILED) {
        int error = errno;
        close(fd_);
        throw std::system_error(error, std::generic_category(), "mmap");
    }
    auto* header = static_cast<Header*>(map_);
    header->slots = slots_;
    std::atomic_ref<std::uint64_t>(header->magic).store(magic, std::memory_order_release);
}

Buffer::~Buffer()
{
    munmap(map_, bytes_);
    close(fd_);
}

std::string Buffer::where() const
{
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_);
}

bool Buffer::claimed() const
{
    const auto* header = static_cast<const Header*>(map_);
    return drained_ > 0 ||
        std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(header->state))
            .load(std::memory_order_acquire) == 2;
}

void Buffer::take(const Record& record)
{
    // A time that no monotonic clock could read is no record: bounded so, any two times' difference
    // fits in 64 bits.
    if (record.time < 0 || record.time > most_time)
        return;
    latest_ = std::max(latest_, record.time);
    if (record.call == Call::ProcessStart && record.pid > 0 && images_.size() < most_images) {
        // The executable as it is now, not as the program says it is.
        char path[4096];
        std::string link = "/proc/" + std::to_string(record.pid) + "/exe";
        ssize_t length = readlink(link.c_str(), path, sizeof path);
        images_.push_back({record.pid, record.time,
            length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string()});
    }
    if (first_.size() < keep_ / 2) {
        if (first_.capacity() == 0)
            make_room(first_, keep_ / 2);
        first_.push_back(record);
        return;
    }
    std::size_t room = keep_ - keep_ / 2;
    if (latest_kept_.size() < room) {
        if (latest_kept_.capacity() == 0)
            make_room(latest_kept_, room);
        latest_kept_.push_back(record);
        return;
    }
    // Full: the oldest of the latest gives way, and the middle grows.
    if (middle_++ == 0)
        middle_from_ = latest_kept_[latest_at_].time;
    latest_kept_[latest_at_] = record;
    latest_at_ = (latest_at_ + 1) % room;
}

std::size_t Buffer::sweep(std::uint64_t from, std::uint64_t to)
{
    auto* ring = reinterpret_cast<Record*>(static_cast<char*>(map_) + records_offset);
    std::size_t taken = 0;
    for (std::uint64_t k = from; k != to; ++k) {
        Record& slot = ring[k & (slots_ - 1)];
        std::atomic_ref<std::uint64_t> seq(slot.seq);
        std::uint64_t state = seq.load(std::memory_order_acquire);
        if ((state & 3) != slot_complete)
            continue;
        Record copy;
        std::memcpy(static_cast<void*>(&copy), &slot, sizeof copy);
        // Read again after the copy, as a seqlock is: if the program wrote the slot meanwhile, the copy
        // may be torn, and it is left alone. A read-modify-write that changes nothing, with release
        // order, keeps the copy's reads before it (a fence would too, but ThreadSanitizer has none).
        if (seq.fetch_add(0, std::memory_order_acq_rel) != state)
            continue;
        seq.store(slot_state((state >> 2) + 1, slot_free), std::memory_order_release);
        copy.seq = state;
        take(copy);
        ++taken;
        // Said as we go, so that an append waiting for room need not wait for the whole pass.
        if ((k & 4095) == 4095)
            progress(k + 1);
    }
    return taken;
}

void Buffer::progress(std::uint64_t looked)
{
    auto* header = static_cast<Header*>(map_);
    shown_ = looked;
    shared(header->drained).store(looked, std::memory_order_release);
    std::atomic_ref<std::uint32_t>(header->passes).fetch_add(1, std::memory_order_release);
    if (std::atomic_ref<std::uint32_t>(header->wanted).exchange(0, std::memory_order_acq_rel) != 0)
        syscall(SYS_futex, &header->passes, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

std::size_t Buffer::drain()
{
    auto* header = static_cast<Header*>(map_);
    // How far the appends have numbered, as a hint: only which slots to look at comes of it.
    std::uint64_t next = shared(header->next).load(std::memory_order_acquire);
    std::int64_t before = latest_;
    std::size_t taken = 0;
    if (next < read_) {
        taken = sweep(read_, read_ + slots_);  // wound back by the program: look at every slot
    } else {
        taken = sweep(std::max(read_, next >= slots_ ? next - slots_ : 0), next);
        read_ = next;
    }
    drained_ += taken;
    // How far we have looked: the appends measure the backlog by it, and see that we still move.
    if (taken > 0 || read_ != shown_ ||
        std::atomic_ref<std::uint32_t>(header->wanted).load(std::memory_order_relaxed) != 0)
        progress(read_);
    std::uint64_t dropped = shared(header->dropped).load(std::memory_order_relaxed);
    if (dropped > dropped_seen_) {
        gaps_.push_back({before, latest_, dropped - dropped_seen_});
        dropped_seen_ = dropped;
    }
    return taken;
}

void Buffer::wait(std::int64_t nanoseconds)
{
    auto* header = static_cast<Header*>(map_);
    timespec most{static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
    // Woken early, or at once if the word is no longer 0: either way a drain follows.
    syscall(SYS_futex, &header->wanted, FUTEX_WAIT, 0, &most, nullptr, 0);
}

Recording Buffer::read()
{
    drain();
    // Records whose appends finished after the drainer passed them wait in their slots.
    std::size_t late = sweep(read_, read_ + slots_);
    drained_ += late;
    Recording run;
    const auto* header = static_cast<const Header*>(map_);
    if (claimed()) {
        run.bias = header->bias;
        run.pid = header->pid;
        run.start = header->start >= 0 && header->start <= most_time ? header->start : 0;
        run.scale = header->scale >= 1e-9 && header->scale <= 1e9 ? header->scale : 1;  // NaN too
        for (const Recording::Image& image : images_)
            if (image.pid == run.pid && run.exe.empty())
                run.exe = image.exe;
    }
    run.gaps = std::move(gaps_);
    if (middle_ > 0) {
        // Between the last kept of the start and the first kept of the end, in time: appends from
        // several threads do not arrive quite in time order.
        auto earlier = [](const Record& a, const Record& b) { return a.time < b.time; };
        std::int64_t from =
            first_.empty() ? middle_from_ : std::max_element(first_.begin(), first_.end(), earlier)->time;
        std::int64_t to = std::min_element(latest_kept_.begin(), latest_kept_.end(), earlier)->time;
        run.gaps.push_back({std::min(from, to), std::max(from, to), middle_});
    }
    run.records = std::move(first_);
    run.records.reserve(run.records.size() + latest_kept_.size());
    run.records.insert(run.records.end(), latest_kept_.begin() + static_cast<std::ptrdiff_t>(latest_at_),
        latest_kept_.end());
    run.records.insert(run.records.end(), latest_kept_.begin(),
        latest_kept_.begin() + static_cast<std::ptrdiff_t>(latest_at_));
    latest_kept_.clear();
    latest_at_ = 0;
    auto earlier = [](const Record& a, const Record& b) { return a.time < b.time; };
    if (!std::is_sorted(run.records.begin(), run.records.end(), earlier))
        std::stable_sort(run.records.begin(), run.records.end(), earlier);
    run.images = std::move(images_);
    return run;
}

}  // namespace demo::trace
