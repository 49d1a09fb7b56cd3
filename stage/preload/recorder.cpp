// The recorder preload library: `posix-demos trace` starts a program with it, and it notes every
// call that carries the program's story (threads, locks, semaphores, signals, processes, sleeps,
// prints) as a record in the shared buffer that posix-demos made and reads back at the end.
//
// The buffer and the append are in recorder_buffer.cpp; here, the recorder's start and end, who is
// calling, and the real calls, found with dlsym(RTLD_NEXT) at load or on first use if that is earlier.
//
// Whatever happens here, the program runs as it would without us: a buffer that can't be had leaves
// the program unrecorded (posix-demos sees it never claimed), never ended.

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/resource.h>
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

// Per thread, in the initial-exec model (no allocation on first use, safe in a handler): who the
// thread is, and whether a recorded call is running another we'd record twice (sleep runs nanosleep
// where time is scaled) or a handler is running.
__thread pid_t own_pid __attribute__((tls_model("initial-exec"))) = 0;
__thread pid_t own_tid __attribute__((tls_model("initial-exec"))) = 0;
__thread int inside __attribute__((tls_model("initial-exec"))) = 0;
__thread int handling __attribute__((tls_model("initial-exec"))) = 0;
__thread int sharing __attribute__((tls_model("initial-exec"))) = 0;

namespace {
// Who is appending while a CLONE_VM child shares this thread's memory (its tid; 0: nobody).
__thread pid_t share_holder __attribute__((tls_model("initial-exec"))) = 0;
}  // namespace

std::int64_t now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

void note_shared(
    const Note& note, const char* text, std::size_t length, const char* more, std::size_t more_length)
{
    pid_t me = gettid();
    // A handler on top of our own append already holds it.
    bool held = __atomic_load_n(&share_holder, __ATOMIC_ACQUIRE) == me;
    while (!held) {
        pid_t nobody = 0;
        if (__atomic_compare_exchange_n(
                &share_holder, &nobody, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            break;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    pid_t pid = own_pid;
    pid_t tid = own_tid;
    own_pid = getpid();
    own_tid = me;
    append(note, text, length, more, more_length);
    own_pid = pid;
    own_tid = tid;
    if (!held)
        __atomic_store_n(&share_holder, 0, __ATOMIC_RELEASE);
}

void note_print(int fd, std::int64_t time, const char* first, std::size_t first_length, const char* second,
    std::size_t second_length)
{
    // Each record holds the next bytes and how many are left; they follow one another by a
    // nanosecond, so that they stay in order whichever region each lands in.
    std::size_t total = first_length + second_length;
    std::size_t done = 0;
    for (std::int64_t k = 0; done < total || k == 0; ++k) {
        Note part{.call = k == 0 ? Call::Print : Call::PrintMore, .number = fd, .time = time + k};
        if (done < first_length)
            note(part, first + done, first_length - done, second, second_length);
        else
            note(part, second + (done - first_length), total - done);
        done += sizeof(Record::text);
    }
}

void note_print(int fd, std::int64_t time, const iovec* pieces, std::size_t length)
{
    // Each record's bytes gathered from the pieces in turn (an empty piece holds none).
    const iovec* piece = pieces;
    std::size_t into_piece = 0;
    std::size_t done = 0;
    for (std::int64_t k = 0; done < length; ++k) {
        char chunk[sizeof(Record::text)];
        std::size_t filled = 0;
        while (filled < sizeof chunk && done + filled < length) {
            std::size_t left = piece->iov_len - into_piece;
            if (left == 0) {
                ++piece;
                into_piece = 0;
                continue;
            }
            std::size_t take = sizeof chunk - filled;
            take = take < left ? take : left;
            take = take < length - done - filled ? take : length - done - filled;
            std::memcpy(chunk + filled, static_cast<const char*>(piece->iov_base) + into_piece, take);
            filled += take;
            into_piece += take;
        }
        note({.call = k == 0 ? Call::Print : Call::PrintMore, .number = fd, .time = time + k}, chunk,
            length - done);
        done += filled;
    }
}

#define FOUND(name, ...) decltype(&::name) found_##name = nullptr;
CALLS(FOUND)
#undef FOUND

void* find_next(const char* name)
{
    void* found = dlsym(RTLD_NEXT, name);
    // The condition variable calls come in two versions, and dlsym may give the old one, which would
    // misread the program's (current) objects: then the current one by name. A sanitizer's runtime,
    // when there is one, comes first and must not be skipped.
    if (std::strncmp(name, "pthread_cond_", 13) == 0 && found != nullptr &&
        found == dlvsym(RTLD_NEXT, name, "GLIBC_2.2.5")) {
        if (void* current = dlvsym(RTLD_NEXT, name, "GLIBC_2.3.2"))
            found = current;
    }
    return found;
}

namespace {
VfprintfChk found_vfprintf_chk = nullptr;
LongjmpChk found_longjmp_chk = nullptr;
}  // namespace

VfprintfChk real_vfprintf_chk()
{
    if (found_vfprintf_chk == nullptr)
        found_vfprintf_chk = reinterpret_cast<VfprintfChk>(find_next("__vfprintf_chk"));
    return found_vfprintf_chk;
}

LongjmpChk real_longjmp_chk()
{
    if (found_longjmp_chk == nullptr)
        found_longjmp_chk = reinterpret_cast<LongjmpChk>(find_next("__longjmp_chk"));
    return found_longjmp_chk;
}

bool exit_noted = false;

}  // namespace recording
#pragma GCC visibility pop

namespace {

void find_real_calls()
{
#define FIND(name) real_##name();
    CALLS(FIND)
#undef FIND
    real_vfprintf_chk();
    real_longjmp_chk();
}

int first_object(dl_phdr_info* info, std::size_t, void* bias)
{
    *static_cast<std::uint64_t*>(bias) = info->dlpi_addr;
    return 1;  // the first is the executable
}

// Which image this process now runs, for its names: noted at every start, the first and each exec's.
void note_image()
{
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    std::uint64_t bias = 0;
    dl_iterate_phdr(first_object, &bias);
    note({.call = Call::Image, .value = static_cast<std::int64_t>(bias)}, path,
        length > 0 ? static_cast<std::size_t>(length) : 0);
}

__attribute__((constructor)) void start_recording()
{
    KeepErrno keep;
    find_real_calls();
    const char* where = std::getenv("POSIX_DEMOS_TRACE");
    if (where == nullptr)
        return;
    // Sleeps and alarms run faster only where the time-scaling library is preloaded too.
    const char* preload = std::getenv("LD_PRELOAD");
    const char* scale = std::getenv("POSIX_DEMOS_TIME_SCALE");
    double value = scale != nullptr ? std::strtod(scale, nullptr) : 1;
    value = preload != nullptr && std::strstr(preload, "libtimescale") != nullptr && value > 0 ? value : 1;
    // When the buffer can't be had, the program runs unrecorded: posix-demos finds it unclaimed.
    if (attach(where, value))
        note_image();
}

// A program that returns from main ends without calling exit() through us; what its standard
// streams still hold is flushed after this, by the C library.
__attribute__((destructor)) void stop_recording()
{
    KeepErrno keep;
    catch_up_standard();
    if (!exit_noted)
        note({.call = Call::Exit, .number = -1});
}

}  // namespace

// NOLINTEND(readability-inconsistent-declaration-parameter-name, performance-no-int-to-ptr)
