#include "trace_records.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <sys/mman.h>
#include <unistd.h>

namespace demo::trace {

std::uint64_t Recording::dropped() const
{
    std::uint64_t count = 0;
    for (const Gap& gap : gaps)
        count += gap.dropped;
    return count;
}

std::size_t Buffer::default_records()
{
    // 8 MiB: a second or two of a program that prints as fast as a terminal takes it, and far more
    // than any of the fourteen records between two keys.
    std::size_t records = 65536;
    if (const char* text = std::getenv("POSIX_DEMOS_TRACE_RECORDS")) {
        long value = std::strtol(text, nullptr, 10);
        if (value >= 64 && value <= (1L << 24))
            records = static_cast<std::size_t>(value);
    }
    return records;
}

Buffer::Buffer(std::size_t records)
{
    records = std::max<std::size_t>(records, 64);
    bytes_ = records_offset + records * sizeof(Record);
    fd_ = memfd_create("posix-demos-trace", MFD_CLOEXEC);
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "memfd_create");
    if (ftruncate(fd_, static_cast<off_t>(bytes_)) != 0) {
        int error = errno;
        close(fd_);
        throw std::system_error(error, std::generic_category(), "ftruncate");
    }
    map_ = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (map_ == MAP_FAILED) {
        int error = errno;
        close(fd_);
        throw std::system_error(error, std::generic_category(), "mmap");
    }
    // A quarter for the steady calls, the rest for the story; each keeps half its start, half its end.
    auto* header = static_cast<Header*>(map_);
    std::uint64_t steady_slots = records / 4;
    std::uint64_t story_slots = records - steady_slots;
    header->regions[steady] = {0, steady_slots / 2, steady_slots - steady_slots / 2, 0};
    header->regions[story] = {steady_slots, story_slots / 2, story_slots - story_slots / 2, 0};
    header->scale = 1;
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
    auto* header = static_cast<Header*>(map_);
    return std::atomic_ref<std::uint32_t>(header->state).load(std::memory_order_acquire) == 2;
}

Recording Buffer::read() const
{
    Recording run;
    const auto* header = static_cast<const Header*>(map_);
    const auto* slots = reinterpret_cast<const Record*>(static_cast<const char*>(map_) + records_offset);
    if (claimed()) {
        run.exe.assign(header->exe, strnlen(header->exe, path_max));
        run.bias = header->bias;
        run.scale = header->scale > 0 ? header->scale : 1;
        run.pid = header->pid;
        run.start = header->start;
    }
    for (const Region& region : header->regions) {
        std::uint64_t next = std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(region.next))
                                 .load(std::memory_order_acquire);
        auto keep = [&](std::uint64_t index, std::uint64_t slot) {
            Record copy = slots[region.first + slot];
            auto seq =
                std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(slots[region.first + slot].seq))
                    .load(std::memory_order_acquire);
            if (seq == index + 1 && copy.seq == seq)
                run.records.push_back(copy);
        };
        std::uint64_t head_end = std::min(next, region.head);
        for (std::uint64_t i = 0; i < head_end; ++i)
            keep(i, i);
        if (next <= region.head)
            continue;
        std::uint64_t ring_from = std::max(region.head, next > region.ring ? next - region.ring : 0);
        if (ring_from > region.head) {
            Recording::Gap gap;
            gap.dropped = ring_from - region.head;
            gap.from = region.head > 0 ? slots[region.first + region.head - 1].time : 0;
            gap.to = slots[region.first + region.head + (ring_from - region.head) % region.ring].time;
            run.gaps.push_back(gap);
        }
        for (std::uint64_t i = ring_from; i < next; ++i)
            keep(i, region.head + (i - region.head) % region.ring);
    }
    std::stable_sort(run.records.begin(), run.records.end(),
        [](const Record& a, const Record& b) { return a.time < b.time; });
    return run;
}

}  // namespace demo::trace
