// The scheduler preload library: `posix-demos step` starts a program with it, and it lets one thread of
// the program run at a time. Before each synchronisation call (a mutex, a condition variable, a
// semaphore, a thread's creation, join or end, a yield, a line printed) the thread stops in its slot
// of the control block that posix-demos shares with it, and goes on only when posix-demos gives it
// the turn. A call that blocks outside the model (reading input, sleeping) lets go of the turn, and
// the thread stops again before it goes on.
//
// posix-demos keeps the model (who holds which mutex, a semaphore's value, who waits on which
// condition) and gives the turn only to a thread whose call can go through, so the real calls below
// never block. Where the model was wrong (a mutex taken by a call we don't see), the real call is
// only tried, and the thread stops again, marked busy. A condition wait is made of its two halves,
// letting go of the mutex and taking it back, with the wake-up decided by posix-demos in between.
//
// The library links no C++ runtime: the program gets nothing it didn't have. The real calls are
// found on first use, since a constructor that runs before ours may already call them. Everything
// before main, and everything after main has returned, runs free.

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dlfcn.h>
#include <link.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "step_control.hpp"

using namespace demo::step;

// The interposers take the C library's declarations as they are (their parameter names differ from
// ours), and an address is kept as a word, which is what a slot holds.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name, performance-no-int-to-ptr,
// cppcoreguidelines-pro-type-vararg)

namespace {

Control* control = nullptr;

// Per thread, in the initial-exec model (no allocation on first use, safe in a handler): the thread's
// slot (-1: not stepped), whether it is waiting for its turn (a handler that interrupts that wait
// runs free), and whether it is inside an outside call already (sleep may run nanosleep through us).
__thread int my_slot __attribute__((tls_model("initial-exec"))) = -1;
__thread int waiting __attribute__((tls_model("initial-exec"))) = 0;
__thread int outside_now __attribute__((tls_model("initial-exec"))) = 0;

template <typename F> F resolve(F& cache, const char* name, const char* version = nullptr)
{
    F found = __atomic_load_n(&cache, __ATOMIC_RELAXED);
    if (found != nullptr)
        return found;
    void* symbol = version != nullptr ? dlvsym(RTLD_NEXT, name, version) : nullptr;
    if (symbol == nullptr)
        symbol = dlsym(RTLD_NEXT, name);
    found = reinterpret_cast<F>(symbol);
    __atomic_store_n(&cache, found, __ATOMIC_RELAXED);
    return found;
}

// The real call `name`, found once.
#define REAL(name) resolve(real_##name, #name)
#define DECLARE(name) decltype(&::name) real_##name = nullptr;
// clang-format off
#define CALLS(X) \
    X(pthread_create) X(pthread_join) X(pthread_exit) X(pthread_mutex_lock) X(pthread_mutex_trylock) \
    X(pthread_mutex_unlock) X(pthread_cond_wait) X(pthread_cond_timedwait) X(pthread_cond_signal) \
    X(pthread_cond_broadcast) X(sem_wait) X(sem_timedwait) X(sem_trywait) X(sem_post) X(sched_yield) \
    X(exit) X(flockfile) X(funlockfile) X(puts) X(fputs) X(vfprintf) X(write) X(read) X(getchar) X(getc) X(fgetc) \
    X(fgets) X(sleep) X(usleep) X(nanosleep) X(pause) X(waitpid) X(wait) X(signal) X(sigaction)
// clang-format on
CALLS(DECLARE)
#undef DECLARE
using VfprintfChk = int (*)(FILE*, int, const char*, va_list);
VfprintfChk real_vfprintf_chk = nullptr;
using StartMain = int (*)(
    int (*)(int, char**, char**), int, char**, void (*)(), void (*)(), void (*)(), void*);
StartMain real_start_main = nullptr;
int (*program_main)(int, char**, char**) = nullptr;

// The condition variable calls come in two versions; the program's objects are the current one's.
#define REAL_COND(name) resolve(real_##name, #name, "GLIBC_2.3.2")

struct KeepErrno {
    int saved = errno;
    ~KeepErrno() { errno = saved; }
    KeepErrno() = default;
    KeepErrno(const KeepErrno&) = delete;
    KeepErrno& operator=(const KeepErrno&) = delete;
};

void futex_wait(std::uint32_t* word, std::uint32_t expected)
{
    syscall(SYS_futex, word, FUTEX_WAIT, expected, nullptr, nullptr, 0);
}

void futex_wake(std::uint32_t* word)
{
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Whether this thread's calls are stepped: a thread of ours, while main runs, and not in a handler
// that interrupted its wait for a turn.
bool stepping()
{
    return control != nullptr && my_slot >= 0 && waiting == 0 && outside_now == 0 &&
        __atomic_load_n(&control->finished, __ATOMIC_ACQUIRE) == 0;
}

Slot& mine()
{
    return control->slot[my_slot];
}

void tell_posix_demos()
{
    __atomic_add_fetch(&control->event, 1, __ATOMIC_RELEASE);
    futex_wake(&control->event);
}

void put_text(Slot& slot, const char* text, std::size_t length)
{
    if (length > sizeof slot.text)
        length = sizeof slot.text;
    std::memcpy(slot.text, text, length);
    slot.text_length = static_cast<std::uint32_t>(length);
}

// Stops before `op` until posix-demos gives this thread the turn.
void park(Op op, const void* object = nullptr, const void* object2 = nullptr, std::int64_t value = 0)
{
    KeepErrno keep;
    Slot& slot = mine();
    slot.op = static_cast<std::uint32_t>(op);
    slot.object = reinterpret_cast<std::uintptr_t>(object);
    slot.object2 = reinterpret_cast<std::uintptr_t>(object2);
    slot.value = value;
    if (op != Op::print)
        slot.text_length = 0;
    __atomic_store_n(&slot.go, 0, __ATOMIC_RELAXED);
    // From here a handler (posix-demos sends a signal only while every thread is parked) runs free.
    waiting = 1;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&slot.state, static_cast<std::uint32_t>(State::parked), __ATOMIC_RELEASE);
    tell_posix_demos();
    while (__atomic_load_n(&slot.go, __ATOMIC_ACQUIRE) == 0)
        futex_wait(&slot.go, 0);
    waiting = 0;
    slot.busy = 0;
}

// Lets go of the turn for a call that blocks outside the model.
void leave(Op op, std::int64_t value)
{
    KeepErrno keep;
    Slot& slot = mine();
    slot.op = static_cast<std::uint32_t>(op);
    slot.value = value;
    slot.text_length = 0;
    __atomic_store_n(&slot.state, static_cast<std::uint32_t>(State::outside), __ATOMIC_RELEASE);
    tell_posix_demos();
    outside_now = 1;
}

// Back from the outside call: stops until the schedule gives the turn back.
void come_back(Op op)
{
    outside_now = 0;
    mine().back = static_cast<std::uint32_t>(op);
    park(Op::back, nullptr, nullptr, mine().value);  // what it was: how long a sleep, or which wait
}

void end_thread()
{
    KeepErrno keep;
    __atomic_store_n(&mine().state, static_cast<std::uint32_t>(State::ended), __ATOMIC_RELEASE);
    my_slot = -1;
    tell_posix_demos();
}

// Main has returned or called exit: the process ends, and its last calls run free.
void finish()
{
    __atomic_store_n(&control->finished, 1, __ATOMIC_RELEASE);
    end_thread();
}

struct Start {
    void* (*routine)(void*);
    void* arg;
    int slot;
};

void* started(void* given)
{
    Start start = *static_cast<Start*>(given);
    std::free(given);
    my_slot = start.slot;
    mine().tid = static_cast<std::int32_t>(syscall(SYS_gettid));
    mine().self = static_cast<std::uint64_t>(pthread_self());
    park(Op::start, reinterpret_cast<void*>(start.routine));
    void* result = start.routine(start.arg);
    if (my_slot >= 0)
        end_thread();
    return result;
}

// The first object the loader lists is the executable: its bias lets posix-demos name its symbols.
int note_bias(dl_phdr_info* info, std::size_t, void*)
{
    control->bias = info->dlpi_addr;
    return 1;
}

int stepped_main(int argc, char** argv, char** envp)
{
    if (control != nullptr) {
        dl_iterate_phdr(note_bias, nullptr);
        control->stdout_file = reinterpret_cast<std::uintptr_t>(stdout);
        control->stderr_file = reinterpret_cast<std::uintptr_t>(stderr);
        __atomic_store_n(&control->attached, 1, __ATOMIC_RELEASE);
        my_slot = 0;
        mine().tid = static_cast<std::int32_t>(syscall(SYS_gettid));
        mine().self = static_cast<std::uint64_t>(pthread_self());
    }
    int status = program_main(argc, argv, envp);
    if (stepping()) {
        park(Op::exit, nullptr, nullptr, 1);
        finish();
    }
    return status;
}

// A forked child is a process of its own: it runs free.
void forked()
{
    control = nullptr;
    my_slot = -1;
}

__attribute__((constructor)) void attach()
{
    const char* where = std::getenv("POSIX_DEMOS_STEP");
    if (where == nullptr)
        return;
    int fd = std::atoi(where);
    void* map = mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    // The program sees neither our descriptor nor our variable, and what it runs runs free.
    unsetenv("POSIX_DEMOS_STEP");
    if (map == MAP_FAILED)
        return;
    auto* found = static_cast<Control*>(map);
    if (found->magic != control_magic)
        return;
    control = found;
    pthread_atfork(nullptr, nullptr, forked);
}

enum class Disposition { taken, ignored, handled };

Disposition disposition_of(void (*handler)(int))
{
    if (handler == SIG_IGN)
        return Disposition::ignored;
    return handler == SIG_DFL ? Disposition::taken : Disposition::handled;
}

void note_disposition(int signal_number, Disposition disposition)
{
    if (control == nullptr || signal_number <= 0 || signal_number >= 64)
        return;
    std::uint64_t bit = std::uint64_t{1} << signal_number;
    __atomic_and_fetch(&control->ignored_signals, ~bit, __ATOMIC_RELAXED);
    __atomic_and_fetch(&control->handled_signals, ~bit, __ATOMIC_RELAXED);
    if (disposition == Disposition::ignored)
        __atomic_or_fetch(&control->ignored_signals, bit, __ATOMIC_RELAXED);
    if (disposition == Disposition::handled)
        __atomic_or_fetch(&control->handled_signals, bit, __ATOMIC_RELAXED);
}

bool terminal_side(FILE* stream)
{
    return stream == stdout || stream == stderr;
}

// A print through stdio: stops first, showing what it would print.
int stepped_vfprintf(FILE* stream, const char* format, va_list args, int check = -1)
{
    if (stepping() && terminal_side(stream)) {
        char text[most_text];
        va_list copy;
        va_copy(copy, args);
        int length = 0;
        {
            KeepErrno keep;  // %m reads it, and vsnprintf may set it
            // The caller started the list, which the analyzer does not follow into the interposers.
            // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
            length = std::vsnprintf(text, sizeof text, format, copy);
        }
        va_end(copy);
        put_text(mine(), text, length > 0 ? static_cast<std::size_t>(length) : 0);
        park(Op::print, stream);
    }
    if (check >= 0 && resolve(real_vfprintf_chk, "__vfprintf_chk") != nullptr)
        return real_vfprintf_chk(stream, check, format, args);
    return REAL(vfprintf)(stream, format, args);
}

// An input call: lets go of the turn while it waits for the person at the keyboard.
template <typename Call> auto outside(Op op, std::int64_t value, const Call& call)
{
    if (!stepping())
        return call();
    leave(op, value);
    auto result = call();
    come_back(op);
    return result;
}

}  // namespace

extern "C" {

int __libc_start_main(int (*main)(int, char**, char**), int argc, char** argv, void (*init)(), void (*fini)(),
    void (*rtld_fini)(), void* stack_end)
{
    resolve(real_start_main, "__libc_start_main");
    program_main = main;
    return real_start_main(stepped_main, argc, argv, init, fini, rtld_fini, stack_end);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg)
{
    if (!stepping())
        return REAL(pthread_create)(thread, attr, routine, arg);
    park(Op::create, reinterpret_cast<void*>(routine));
    std::uint32_t number = control->threads;
    auto* start = static_cast<Start*>(std::malloc(sizeof(Start)));
    // Past the last slot, or with no memory for the hand-over, the thread runs free.
    if (number >= most_threads || start == nullptr) {
        std::free(start);
        return REAL(pthread_create)(thread, attr, routine, arg);
    }
    *start = {routine, arg, static_cast<int>(number)};
    Slot& slot = control->slot[number];
    slot = Slot{};
    slot.state = static_cast<std::uint32_t>(State::running);
    slot.op = static_cast<std::uint32_t>(Op::start);
    slot.object = reinterpret_cast<std::uintptr_t>(routine);
    __atomic_store_n(&control->threads, number + 1, __ATOMIC_RELEASE);
    int result = REAL(pthread_create)(thread, attr, started, start);
    if (result != 0) {
        KeepErrno keep;
        std::free(start);
        __atomic_store_n(&slot.state, static_cast<std::uint32_t>(State::ended), __ATOMIC_RELEASE);
        tell_posix_demos();
    }
    return result;
}

int pthread_join(pthread_t thread, void** result)
{
    if (stepping())
        park(Op::join, nullptr, nullptr, static_cast<std::int64_t>(thread));
    return REAL(pthread_join)(thread, result);
}

void pthread_exit(void* result)
{
    if (stepping()) {
        park(Op::exit);
        end_thread();
    }
    REAL(pthread_exit)(result);
    __builtin_unreachable();
}

void exit(int status)
{
    if (stepping()) {
        park(Op::exit, nullptr, nullptr, 2);
        finish();
    }
    REAL(exit)(status);
    __builtin_unreachable();
}

int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    if (!stepping())
        return REAL(pthread_mutex_lock)(mutex);
    for (;;) {
        park(Op::lock, mutex);
        int result = REAL(pthread_mutex_trylock)(mutex);
        if (result != EBUSY)
            return result;
        mine().busy = 1;
    }
}

int pthread_mutex_unlock(pthread_mutex_t* mutex)
{
    if (stepping())
        park(Op::unlock, mutex);
    return REAL(pthread_mutex_unlock)(mutex);
}

// A stream's lock, which every print takes too.
void flockfile(FILE* stream)
{
    if (stepping())
        park(Op::lock, stream);
    REAL(flockfile)(stream);
}

void funlockfile(FILE* stream)
{
    if (stepping())
        park(Op::unlock, stream);
    REAL(funlockfile)(stream);
}

namespace {
// A condition wait in its two halves: let go of the mutex and wait for the model's wake-up, then take
// the mutex back.
int stepped_wait(pthread_cond_t* cond, pthread_mutex_t* mutex)
{
    park(Op::wait, cond, mutex);
    int result = REAL(pthread_mutex_unlock)(mutex);
    if (result != 0)
        return result;
    for (;;) {
        park(Op::relock, cond, mutex);
        result = REAL(pthread_mutex_trylock)(mutex);
        if (result != EBUSY)
            return result;
        mine().busy = 1;
    }
}
}  // namespace

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex)
{
    if (!stepping())
        return REAL_COND(pthread_cond_wait)(cond, mutex);
    return stepped_wait(cond, mutex);
}

// Stepped, a timed wait waits as long as it takes: the schedule, not the clock, decides.
int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec* until)
{
    if (!stepping())
        return REAL_COND(pthread_cond_timedwait)(cond, mutex, until);
    return stepped_wait(cond, mutex);
}

int pthread_cond_signal(pthread_cond_t* cond)
{
    if (stepping())
        park(Op::signal, cond);
    return REAL_COND(pthread_cond_signal)(cond);
}

int pthread_cond_broadcast(pthread_cond_t* cond)
{
    if (stepping())
        park(Op::broadcast, cond);
    return REAL_COND(pthread_cond_broadcast)(cond);
}

namespace {
int value_of(sem_t* sem)
{
    KeepErrno keep;
    int value = 0;
    sem_getvalue(sem, &value);  // cannot fail for a semaphore the program uses
    return value;
}

int stepped_sem_wait(sem_t* sem)
{
    for (;;) {
        park(Op::sem_wait, sem, nullptr, value_of(sem));
        int saved = errno;
        if (REAL(sem_trywait)(sem) == 0)
            return 0;
        if (errno != EAGAIN)
            return -1;
        errno = saved;
        mine().busy = 1;
    }
}
}  // namespace

int sem_wait(sem_t* sem)
{
    if (!stepping())
        return REAL(sem_wait)(sem);
    return stepped_sem_wait(sem);
}

int sem_timedwait(sem_t* sem, const timespec* until)
{
    if (!stepping())
        return REAL(sem_timedwait)(sem, until);
    return stepped_sem_wait(sem);
}

int sem_post(sem_t* sem)
{
    bool stepped = stepping();
    if (stepped)
        park(Op::sem_post, sem, nullptr, value_of(sem));
    int result = REAL(sem_post)(sem);
    // A post that was no step (a handler's, run in whichever thread the signal found, even one on
    // its way out): posix-demos learns of it.
    if (result == 0 && !stepped && control != nullptr) {
        KeepErrno keep;
        std::uint32_t at = __atomic_fetch_add(&control->handler_posts, 1, __ATOMIC_ACQ_REL);
        if (at < most_handler_posts)
            control->posts[at].sem = reinterpret_cast<std::uintptr_t>(sem);
        tell_posix_demos();
    }
    return result;
}

int sched_yield()
{
    if (stepping())
        park(Op::yield);
    return REAL(sched_yield)();
}

// Prints.
int puts(const char* text)
{
    if (stepping()) {
        char line[most_text];
        std::size_t length = strnlen(text, sizeof line - 1);
        std::memcpy(line, text, length);
        line[length++] = '\n';
        put_text(mine(), line, length);
        park(Op::print, stdout);
    }
    return REAL(puts)(text);
}

int fputs(const char* text, FILE* stream)
{
    if (stepping() && terminal_side(stream)) {
        put_text(mine(), text, strnlen(text, most_text));
        park(Op::print, stream);
    }
    return REAL(fputs)(text, stream);
}

ssize_t write(int fd, const void* buffer, std::size_t count)
{
    if (stepping() && (fd == 1 || fd == 2)) {
        put_text(mine(), static_cast<const char*>(buffer), count);
        park(Op::print, nullptr, nullptr, fd);
    }
    return REAL(write)(fd, buffer, count);
}

// vprintf has an inline definition in the C library's headers when optimising: ours takes its
// symbol name by label.
int stepped_vprintf(const char* format, va_list args) __asm__("vprintf");
int stepped_vprintf(const char* format, va_list args)
{
    return stepped_vfprintf(stdout, format, args);
}

int vfprintf(FILE* stream, const char* format, va_list args)
{
    return stepped_vfprintf(stream, format, args);
}

int printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = stepped_vfprintf(stdout, format, args);
    va_end(args);
    return result;
}

int fprintf(FILE* stream, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = stepped_vfprintf(stream, format, args);
    va_end(args);
    return result;
}

int __printf_chk(int check, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = stepped_vfprintf(stdout, format, args, check);
    va_end(args);
    return result;
}

int __fprintf_chk(FILE* stream, int check, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = stepped_vfprintf(stream, format, args, check);
    va_end(args);
    return result;
}

int __vprintf_chk(int check, const char* format, va_list args)
{
    return stepped_vfprintf(stdout, format, args, check);
}

int __vfprintf_chk(FILE* stream, int check, const char* format, va_list args)
{
    return stepped_vfprintf(stream, format, args, check);
}

// Calls that block outside the model.
ssize_t read(int fd, void* buffer, std::size_t count)
{
    if (fd != 0)
        return REAL(read)(fd, buffer, count);
    return outside(Op::read, fd, [&] { return REAL(read)(fd, buffer, count); });
}

int stepped_getchar() __asm__("getchar");
int stepped_getchar()
{
    return outside(Op::read, 0, [&] { return REAL(getchar)(); });
}

int getc(FILE* stream)
{
    return outside(Op::read, 0, [&] { return REAL(getc)(stream); });
}

int fgetc(FILE* stream)
{
    return outside(Op::read, 0, [&] { return REAL(fgetc)(stream); });
}

char* fgets(char* line, int size, FILE* stream)
{
    return outside(Op::read, 0, [&] { return REAL(fgets)(line, size, stream); });
}

unsigned int sleep(unsigned int seconds)
{
    return outside(Op::sleep, std::int64_t{seconds} * 1000000000, [&] { return REAL(sleep)(seconds); });
}

int usleep(useconds_t microseconds)
{
    return outside(Op::sleep, std::int64_t{microseconds} * 1000, [&] { return REAL(usleep)(microseconds); });
}

int nanosleep(const timespec* want, timespec* left)
{
    std::int64_t ns = want != nullptr ? std::int64_t{want->tv_sec} * 1000000000 + want->tv_nsec : 0;
    return outside(Op::sleep, ns, [&] { return REAL(nanosleep)(want, left); });
}

int pause()
{
    return outside(Op::sleep, -1, [&] { return REAL(pause)(); });
}

pid_t waitpid(pid_t pid, int* status, int options)
{
    if ((options & WNOHANG) != 0)
        return REAL(waitpid)(pid, status, options);
    return outside(Op::sleep, -2, [&] { return REAL(waitpid)(pid, status, options); });
}

pid_t wait(int* status)
{
    return outside(Op::sleep, -2, [&] { return REAL(wait)(status); });
}

// Dispositions are noted, so that posix-demos knows whether a signal would matter; passed on as given.
sighandler_t signal(int signal_number, sighandler_t handler)
{
    sighandler_t result = REAL(signal)(signal_number, handler);
    if (result != SIG_ERR)
        note_disposition(signal_number, disposition_of(handler));
    return result;
}

int sigaction(int signal_number, const struct sigaction* action, struct sigaction* old)
{
    int result = REAL(sigaction)(signal_number, action, old);
    if (result == 0 && action != nullptr) {
        KeepErrno keep;
        // A handler of the three-argument kind is a handler, whatever its address.
        bool info = (action->sa_flags & SA_SIGINFO) != 0;
        note_disposition(signal_number, info ? Disposition::handled : disposition_of(action->sa_handler));
    }
    return result;
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name, performance-no-int-to-ptr,
// cppcoreguidelines-pro-type-vararg)
