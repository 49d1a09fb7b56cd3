// The recorder preload library: `posix-demos trace` starts a program with it, and it notes every
// call that carries the program's story (threads, locks, semaphores, signals, processes, sleeps,
// prints) as a record in the shared buffer that posix-demos made and reads back at the end.
//
// The buffer and the append are in recorder_buffer.cpp; here, the recorder's start and end and the
// real calls, found once, at load, with dlsym(RTLD_NEXT).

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
    // Sleeps and alarms run faster only where the time-scaling library is preloaded too.
    const char* preload = std::getenv("LD_PRELOAD");
    const char* scale = std::getenv("POSIX_DEMOS_TIME_SCALE");
    double value = scale != nullptr ? std::strtod(scale, nullptr) : 1;
    value = preload != nullptr && std::strstr(preload, "libtimescale") != nullptr && value > 0 ? value : 1;
    if (!attach(where, value))
        refuse(where);
}

// A program that returns from main ends without calling exit() through us.
__attribute__((destructor)) void stop_recording()
{
    if (!exit_noted)
        append({.call = Call::Exit, .number = -1});
}

}  // namespace

// NOLINTEND(readability-inconsistent-declaration-parameter-name, performance-no-int-to-ptr)
