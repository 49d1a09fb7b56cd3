// What the recorder's files share: the buffer, the append path, and the real calls. The recorder's
// own names are hidden, so that only the interposed calls are the library's exported symbols.

#pragma once

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "trace_records.hpp"

#pragma GCC visibility push(hidden)
namespace recording {

extern demo::trace::Header* header;
extern pid_t own_pid;

// Per thread (see recorder.cpp): the thread's id, and whether a recorded call runs inside another
// or a handler is running.
extern __thread pid_t own_tid __attribute__((tls_model("initial-exec")));
extern __thread int inside __attribute__((tls_model("initial-exec")));
extern __thread int handling __attribute__((tls_model("initial-exec")));

std::int64_t now();

struct Note {
    demo::trace::Call call;
    std::int32_t number = 0;
    const void* object = nullptr;
    std::int64_t value = 0, extra = 0;
    std::uint16_t flags = 0;
    std::int64_t time = 0;  // 0: now
};

void append(const Note& note, const char* text = nullptr, std::size_t length = 0, const char* more = nullptr,
    std::size_t more_length = 0);

// Maps the buffer that posix-demos made at `where` and notes the process's start; false, with errno
// set, when it can't. `scale` is how much faster than written sleeps and alarms run.
bool attach(const char* where, double scale);

// Keeps errno as the real call left it while we record.
struct KeepErrno {
    int saved = errno;
    ~KeepErrno() { errno = saved; }
};

// The real calls, found once at load.
#define REAL_CALL(name, ...) extern decltype(&::name) real_##name;
// clang-format off
#define CALLS(X) \
    X(pthread_create) X(pthread_join) X(pthread_exit) \
    X(pthread_mutex_lock) X(pthread_mutex_trylock) X(pthread_mutex_unlock) \
    X(pthread_cond_wait) X(pthread_cond_timedwait) X(pthread_cond_signal) X(pthread_cond_broadcast) \
    X(sem_init) X(sem_wait) X(sem_trywait) X(sem_timedwait) X(sem_post) X(sched_yield) \
    X(sleep) X(usleep) X(nanosleep) X(clock_nanosleep) X(pause) X(sigsuspend) X(alarm) \
    X(signal) X(sigaction) X(kill) X(raise) X(fork) X(wait) X(waitpid) X(exit) X(_exit) X(_Exit) \
    X(setpriority) X(getpriority) X(nice) X(read) X(getchar) X(getc) X(fgetc) X(fgets) \
    X(write) X(puts) X(fputs) X(putchar) X(fputc) X(putc) X(fwrite) X(vprintf) X(vfprintf) \
    X(perror) X(psignal) X(fputs_unlocked) X(fputc_unlocked) X(putc_unlocked) X(putchar_unlocked) \
    X(fwrite_unlocked)
// clang-format on
CALLS(REAL_CALL)
#undef REAL_CALL
// The checked printf of programs built with _FORTIFY_SOURCE, which no header declares.
using VfprintfChk = int (*)(FILE*, int, const char*, va_list);
extern VfprintfChk real_vfprintf_chk;

// Set by our exit(), so that the end is not noted again when the library is unloaded.
extern bool exit_noted;

}  // namespace recording
#pragma GCC visibility pop
