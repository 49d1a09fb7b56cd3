// What the recorder's files share: the buffer, the append path, and the real calls. The recorder's
// own names are hidden, so that only the interposed calls are the library's exported symbols.
//
// The recorder is C++ without its runtime: no exceptions, no RTTI, no operator new, nothing that
// would put the C++ library into a C program it is loaded into.

#pragma once

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "trace_records.hpp"

#pragma GCC visibility push(hidden)
namespace recording {

extern demo::trace::Header* header;

// Per thread (see recorder.cpp): who is calling, and whether a recorded call runs inside another or a
// handler is running. The pid is per thread too: a vfork child runs on its parent thread's memory,
// and takes these over until it execs or ends.
extern __thread pid_t own_pid __attribute__((tls_model("initial-exec")));
extern __thread pid_t own_tid __attribute__((tls_model("initial-exec")));
extern __thread int inside __attribute__((tls_model("initial-exec")));
extern __thread int handling __attribute__((tls_model("initial-exec")));
// CLONE_VM children that run on this thread's memory at once with it: while there are any, both
// sides read their ids from the kernel and take turns to append.
extern __thread int sharing __attribute__((tls_model("initial-exec")));

std::int64_t now();

struct Note {
    demo::trace::Call call;
    std::int32_t number = 0;
    const void* object = nullptr;
    std::int64_t value = 0, extra = 0;
    std::uint16_t flags = 0;
    std::int64_t time = 0;  // 0: now
};

// The buffer's append (recorder_buffer.cpp): the record's pid and tid are own_pid and own_tid.
void append(const Note& note, const char* text = nullptr, std::size_t length = 0, const char* more = nullptr,
    std::size_t more_length = 0);

// Maps the buffer that posix-demos made at `where` and notes the process's start; false, with errno
// set, when it can't. `scale` is how much faster than written sleeps and alarms run.
bool attach(const char* where, double scale);

void note_shared(
    const Note& note, const char* text, std::size_t length, const char* more, std::size_t more_length);

// Fills in who the calling thread is, once: a thread we did not start is met here first.
inline void identify()
{
    if (own_tid == 0) [[unlikely]] {
        own_pid = getpid();
        own_tid = gettid();
    }
}

// What every interposer calls: one record, of the calling thread as it is now; its text is `text`,
// then `more`. errno stays as it was, whatever the append does (it may wait on a futex), for the call
// made next or the one that just returned.
inline void note(const Note& note, const char* text = nullptr, std::size_t length = 0,
    const char* more = nullptr, std::size_t more_length = 0)
{
    if (header == nullptr)
        return;
    int saved = errno;
    identify();
    if (sharing != 0) [[unlikely]]
        note_shared(note, text, length, more, more_length);
    else
        append(note, text, length, more, more_length);
    errno = saved;
}

// What a program printed: a Print, then as many PrintMore as its length needs, `first` and `second`
// one after the other. Timed at `time`.
void note_print(int fd, std::int64_t time, const char* first, std::size_t first_length,
    const char* second = nullptr, std::size_t second_length = 0);
// The same for the first `length` bytes of a gathered write's pieces, taken as one print.
void note_print(int fd, std::int64_t time, const iovec* pieces, std::size_t length);

// Keeps errno as the real call left it while we record.
struct KeepErrno {
    int saved = errno;
    ~KeepErrno() { errno = saved; }
};

// The real calls, each found on its first use: a library whose constructor runs before ours may call
// through us before our constructor has run.
void* find_next(const char* name);
#define REAL_CALL(name, ...)                                                                                 \
    extern decltype(&::name) found_##name;                                                                   \
    inline decltype(&::name) real_##name()                                                                   \
    {                                                                                                        \
        decltype(&::name) found = __atomic_load_n(&found_##name, __ATOMIC_RELAXED);                          \
        if (found == nullptr) [[unlikely]] {                                                                 \
            found = reinterpret_cast<decltype(&::name)>(find_next(#name));                                   \
            __atomic_store_n(&found_##name, found, __ATOMIC_RELAXED);                                        \
        }                                                                                                    \
        return found;                                                                                        \
    }
// clang-format off
#define CALLS(X) \
    X(pthread_create) X(pthread_join) X(pthread_exit) \
    X(pthread_mutex_lock) X(pthread_mutex_trylock) X(pthread_mutex_unlock) \
    X(pthread_cond_wait) X(pthread_cond_timedwait) X(pthread_cond_signal) X(pthread_cond_broadcast) \
    X(sem_init) X(sem_wait) X(sem_trywait) X(sem_timedwait) X(sem_post) X(sched_yield) \
    X(sleep) X(usleep) X(nanosleep) X(clock_nanosleep) X(pause) X(sigsuspend) X(alarm) \
    X(signal) X(sigaction) X(kill) X(raise) X(fork) X(wait) X(waitpid) X(exit) X(_exit) X(_Exit) \
    X(setpriority) X(getpriority) X(nice) X(read) X(getchar) X(getc) X(fgetc) X(fgets) \
    X(write) X(writev) X(puts) X(fputs) X(putchar) X(fputc) X(putc) X(fwrite) X(vprintf) X(vfprintf) \
    X(perror) X(psignal) X(fputs_unlocked) X(fputc_unlocked) X(putc_unlocked) X(putchar_unlocked) \
    X(fwrite_unlocked) X(fflush) X(fflush_unlocked) X(fclose) X(__overflow) X(vdprintf) \
    X(execve) X(execvp) X(execvpe) X(fexecve) X(posix_spawn) X(posix_spawnp) X(clone) \
    X(siglongjmp) X(longjmp) X(_longjmp)
// clang-format on
CALLS(REAL_CALL)
#undef REAL_CALL
// The checked printf of programs built with _FORTIFY_SOURCE, which no header declares.
using VfprintfChk = int (*)(FILE*, int, const char*, va_list);
VfprintfChk real_vfprintf_chk();
using LongjmpChk = void (*)(jmp_buf, int);
LongjmpChk real_longjmp_chk();

// Set by our exit(), so that the end is not noted again when the library is unloaded.
extern bool exit_noted;

// Prints that went into a standard stream's buffer without a call we see (putc_unlocked and the like
// are macros that write into it): noted when they show, at the stream's next call we see or flush.
void catch_up(FILE* stream);
void catch_up_standard();
// After a call we saw: the stream's buffer as that call left it.
void seen(FILE* stream);
// In a fork's child: what the standard streams' buffers hold is the child's to print too.
void forked_streams();

// Leaves the handlers that a longjmp out of a handler leaves.
void left_by_jump();

}  // namespace recording
#pragma GCC visibility pop
