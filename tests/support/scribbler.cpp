// scribbler — a traced program that turns on its tracer: it makes some calls, then writes over the
// buffer it is traced into (or its own executable's path) before it ends with status 3.
//
//   scribbler calls N      N sem_post/sem_wait pairs, nothing scribbled; ends with status 0
//   scribbler header       the header: ring size 0, append count near 2^64, drop count, flags
//   scribbler records      complete-looking records with lengths, calls, times and ids out of range
//   scribbler states       every slot's state word set at random
//   scribbler live         random bytes over the whole buffer from a thread, while main still records
//   scribbler fifo         its executable's path replaced by a FIFO that no one writes
//   scribbler shrink       the buffer's memory file cut to nothing
//   scribbler orphan       leaves a child that prints "late child" 300 ms after the parent ended
//   scribbler daemon       leaves a child, in a session of its own, that never ends

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "trace_records.hpp"

using namespace demo::trace;

namespace {

sem_t s;
char* buffer = nullptr;
std::size_t bytes = 0;
std::atomic<bool> done{false};

void calls(long pairs)
{
    for (long i = 0; i < pairs; ++i) {
        sem_post(&s);
        sem_wait(&s);
    }
}

Record* slot(std::size_t k)
{
    return reinterpret_cast<Record*>(buffer + records_offset) + k;
}

std::size_t slots()
{
    return (bytes - records_offset) / sizeof(Record);
}

void* scribble_live(void*)
{
    std::mt19937_64 random(7);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same scribbles each run
    while (!done.load())
        for (int i = 0; i < 4096; ++i)
            buffer[random() % bytes] = static_cast<char>(random());
    return nullptr;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 2)
        return 2;
    std::string_view what = argv[1];
    sem_init(&s, 0, 0);
    if (what == "calls") {
        calls(argc > 2 ? std::strtol(argv[2], nullptr, 10) : 500000);
        return 0;
    }
    calls(1000);
    std::puts("scribbling");
    std::fflush(stdout);
    if (what == "orphan" || what == "daemon") {
        pid_t child = fork();
        if (child < 0)
            return 1;
        if (child == 0 && what == "orphan") {
            usleep(300000);
            std::puts("late child");
            std::fflush(stdout);
            _exit(0);
        }
        if (child == 0) {
            setsid();
            for (;;)
                pause();
        }
        return 3;
    }
    if (what == "fifo") {
        std::string self = argv[0];
        std::string away = self + ".away";
        if (rename(self.c_str(), away.c_str()) != 0 || mkfifo(self.c_str(), 0600) != 0)
            return 1;
        return 3;
    }
    const char* where = std::getenv("POSIX_DEMOS_TRACE");
    int fd = where != nullptr ? open(where, O_RDWR) : -1;
    struct stat about { };
    if (fd < 0 || fstat(fd, &about) != 0)
        return 1;
    bytes = static_cast<std::size_t>(about.st_size);
    if (what == "shrink")
        return ftruncate(fd, 0) == 0 ? 4 : 3;  // 4: the memory file was not sealed
    void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return 1;
    buffer = static_cast<char*>(map);
    auto* header = reinterpret_cast<Header*>(buffer);
    std::mt19937_64 random(11);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same scribbles each run
    if (what == "header") {
        header->slots = 0;
        header->next = ~std::uint64_t{0} - 5;
        header->dropped = ~std::uint64_t{0} / 2;
        header->drained = 0;
        header->passes = 0;
        header->wanted = 1;
        header->state = 0xffffffff;
        header->pid = -1;
        header->bias = ~std::uint64_t{0};
        calls(100);
    } else if (what == "records") {
        const std::int64_t times[] = {INT64_MIN, INT64_MAX, -1, 0};
        for (std::size_t k = 0; k < std::min<std::size_t>(slots(), 4096); ++k) {
            Record* r = slot(k);
            std::memset(r->text, 0xff, sizeof r->text);
            r->length = k % 2 == 0 ? 0xffffffff : static_cast<std::uint32_t>(random());
            r->call = static_cast<Call>(random() % 3 == 0 ? 0xffff : random() % 64);
            r->flags = static_cast<std::uint16_t>(random());
            r->time = times[k % 4];
            r->pid = k % 3 == 0 ? -1 : static_cast<std::int32_t>(random());
            r->tid = k % 5 == 0 ? 0 : static_cast<std::int32_t>(random());
            r->number = static_cast<std::int32_t>(random());
            r->object = random();
            r->value = static_cast<std::int64_t>(random());
            r->extra = static_cast<std::int64_t>(random());
            std::atomic_ref<std::uint64_t>(r->seq).store(
                slot_state(k % 7 == 0 ? random() >> 2 : k, slot_complete), std::memory_order_release);
        }
    } else if (what == "states") {
        for (std::size_t k = 0; k < slots(); ++k)
            std::atomic_ref<std::uint64_t>(slot(k)->seq).store(random(), std::memory_order_release);
        calls(100);
    } else if (what == "live") {
        pthread_t scribbler;
        if (pthread_create(&scribbler, nullptr, scribble_live, nullptr) != 0)
            return 1;
        calls(200000);
        done.store(true);
        pthread_join(scribbler, nullptr);
    } else {
        return 2;
    }
    return 3;
}
