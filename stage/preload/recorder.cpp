// The recorder preload library: `posix-demos trace` starts a program with it, and it notes every
// call that carries the program's story (threads, locks, semaphores, signals, processes, sleeps,
// prints) as a record in the shared buffer that posix-demos made and reads back at the end.
//
// A handler may run inside any recorded call, a fork may come between two, and the program may be
// killed at any moment, so appending a record uses only what is safe there: the clock, an atomic
// fetch-and-add for the slot, plain stores, and a release store that marks the record complete. The
// real calls are found once, at load, with dlsym(RTLD_NEXT).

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
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "trace_records.hpp"

using namespace demo::trace;

// The interposers take the C library's declarations as they are (their parameter names differ from
// ours), and a handler or a start routine is kept as an address word, which is what a record holds.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name, performance-no-int-to-ptr)

namespace {

Header* header = nullptr;
Record* slots = nullptr;
pid_t own_pid = 0;

// Per thread, in the initial-exec model (no allocation on first use, safe in a handler): the thread's
// id, and whether a recorded call is running another we'd record twice (sleep runs nanosleep where
// time is scaled) or a handler is running.
__thread pid_t own_tid __attribute__((tls_model("initial-exec"))) = 0;
__thread int inside __attribute__((tls_model("initial-exec"))) = 0;
__thread int handling __attribute__((tls_model("initial-exec"))) = 0;
// How many steady calls the thread has made since its last story call: the first few after each go
// with the story, so that a loop's flood never hides the post or the release next to a key press.
__thread unsigned steady_run __attribute__((tls_model("initial-exec"))) = 0;
constexpr unsigned steady_context = 64;

std::int64_t now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

pid_t tid()
{
    if (own_tid == 0)
        own_tid = gettid();
    return own_tid;
}

struct Note {
    Call call;
    std::int32_t number = 0;
    const void* object = nullptr;
    std::int64_t value = 0, extra = 0;
    std::uint16_t flags = 0;
    std::int64_t time = 0;  // 0: now
};

void append(const Note& note, const char* text = nullptr, std::size_t length = 0, const char* more = nullptr,
    std::size_t more_length = 0)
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

// Keeps errno as the real call left it while we record.
struct KeepErrno {
    int saved = errno;
    ~KeepErrno() { errno = saved; }
};

template <typename F> F next(const char* name, const char* version = nullptr)
{
    void* found = version != nullptr ? dlvsym(RTLD_NEXT, name, version) : nullptr;
    if (found == nullptr)
        found = dlsym(RTLD_NEXT, name);
    return reinterpret_cast<F>(found);
}

// The real calls, found once.
#define REAL(name, ...) decltype(&::name) real_##name = nullptr;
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
CALLS(REAL)
// The checked printf of programs built with _FORTIFY_SOURCE, which no header declares.
using VfprintfChk = int (*)(FILE*, int, const char*, va_list);
VfprintfChk real_vfprintf_chk = nullptr;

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

int load_bias(dl_phdr_info* info, std::size_t, void* bias)
{
    *static_cast<std::uint64_t*>(bias) = info->dlpi_addr;
    return 1;  // the first is the executable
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
    int fd = open(where, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        refuse(where);
    struct stat about { };
    if (fstat(fd, &about) != 0 || static_cast<std::size_t>(about.st_size) < records_offset)
        refuse(where);
    void* map =
        mmap(nullptr, static_cast<std::size_t>(about.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        refuse(where);
    auto* found = static_cast<Header*>(map);
    if (std::atomic_ref<std::uint64_t>(found->magic).load(std::memory_order_acquire) != magic) {
        errno = EINVAL;
        refuse(where);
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
        // Sleeps and alarms run faster only where the time-scaling library is preloaded too.
        const char* preload = std::getenv("LD_PRELOAD");
        const char* scale = std::getenv("POSIX_DEMOS_TIME_SCALE");
        double value = scale != nullptr ? std::strtod(scale, nullptr) : 1;
        found->scale =
            preload != nullptr && std::strstr(preload, "libtimescale") != nullptr && value > 0 ? value : 1;
        std::atomic_ref<std::uint32_t>(found->state).store(2, std::memory_order_release);
    }
    slots = reinterpret_cast<Record*>(static_cast<char*>(map) + records_offset);
    header = found;
    append({.call = Call::ProcessStart, .value = first ? 0 : getppid()});
}

// A program that returns from main ends without calling exit() through us.
bool exit_noted = false;
__attribute__((destructor)) void stop_recording()
{
    if (!exit_noted)
        append({.call = Call::Exit, .number = -1});
}

// Threads: each new thread starts in started(), which notes its start and end around its routine.
struct Start {
    void* (*routine)(void*);
    void* arg;
    std::int64_t token;
};
std::atomic<std::int64_t> tokens{0};

void* started(void* given)
{
    Start start = *static_cast<Start*>(given);
    std::free(given);
    append({.call = Call::ThreadStart,
        .object = reinterpret_cast<void*>(start.routine),
        .value = static_cast<std::int64_t>(pthread_self()),
        .extra = start.token});
    void* result = start.routine(start.arg);
    append({.call = Call::ThreadEnd, .object = reinterpret_cast<void*>(start.routine)});
    return result;
}

// Signals: every handler the program installs runs through trampoline(), which notes the run, the
// sender and whether the same signal came again while it ran.
struct Disposition {
    std::atomic<std::uintptr_t> handler{0};
    std::atomic<bool> siginfo{false};
};
Disposition dispositions[NSIG];

void trampoline(int sig, siginfo_t* info, void* context)
{
    int saved = errno;
    int outer = inside;
    inside = 0;
    ++handling;
    std::uintptr_t handler = dispositions[sig].handler.load();
    append({.call = Call::HandlerStart,
        .number = sig,
        .object = reinterpret_cast<void*>(handler),
        .value = info != nullptr ? info->si_pid : 0,
        .extra = info != nullptr ? info->si_code : 0});
    errno = saved;
    if (dispositions[sig].siginfo.load())
        reinterpret_cast<void (*)(int, siginfo_t*, void*)>(handler)(sig, info, context);
    else
        reinterpret_cast<void (*)(int)>(handler)(sig);
    saved = errno;
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    append({.call = Call::HandlerEnd,
        .number = sig,
        .object = reinterpret_cast<void*>(handler),
        .value = sigismember(&pending, sig) == 1 ? 1 : 0});
    --handling;
    inside = outer;
    errno = saved;
}

bool ours(const struct sigaction& action)
{
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == trampoline;
}

// What the program installed, told back as it installed it.
void as_installed(struct sigaction& action, std::uintptr_t handler, bool siginfo)
{
    if (!ours(action))
        return;
    if (siginfo) {
        action.sa_sigaction = reinterpret_cast<void (*)(int, siginfo_t*, void*)>(handler);
    } else {
        action.sa_flags &= ~SA_SIGINFO;
        action.sa_handler = reinterpret_cast<void (*)(int)>(handler);
    }
}

bool real_handler(void (*handler)(int))
{
    return handler != SIG_DFL && handler != SIG_IGN && handler != SIG_ERR;
}

std::uintptr_t handler_word(void (*handler)(int))
{
    return handler == SIG_DFL ? 0 : handler == SIG_IGN ? 1 : reinterpret_cast<std::uintptr_t>(handler);
}

template <typename T> std::int64_t begin_sleep(Sleeper sleeper, T asked)
{
    if (inside == 0)
        append({.call = Call::SleepBegin, .number = sleeper, .value = static_cast<std::int64_t>(asked)});
    return ++inside;
}

void end_sleep(Sleeper sleeper, std::int64_t result)
{
    if (--inside == 0)
        append({.call = Call::SleepEnd, .number = sleeper, .value = result});
}

// A wait on a condition variable, which lets go of the mutex while it waits.
template <typename Real> int cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex, const Real& call)
{
    auto held = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(mutex));
    append({.call = Call::CondWait, .object = cond, .extra = held});
    int result = call();
    KeepErrno keep;
    append({.call = Call::CondWoken, .number = result, .object = cond, .extra = held});
    return result;
}

// A sleeping call, noted as it begins and ends.
template <typename Real> auto asleep(Sleeper sleeper, std::int64_t asked, const Real& call)
{
    begin_sleep(sleeper, asked);
    auto result = call();
    KeepErrno keep;
    end_sleep(sleeper, static_cast<std::int64_t>(result));
    return result;
}

std::int64_t nanoseconds(const timespec* t)
{
    return t == nullptr ? -1 : std::int64_t{t->tv_sec} * 1000000000 + t->tv_nsec;
}

int stream_fd(FILE* stream)
{
    KeepErrno keep;
    return stream != nullptr ? fileno(stream) : -1;
}

bool terminal_side(int fd)
{
    return fd == 1 || fd == 2;
}

void note_print(
    int fd, const char* text, std::size_t length, const char* more = nullptr, std::size_t more_length = 0)
{
    KeepErrno keep;
    if (header != nullptr && terminal_side(fd))
        append({.call = Call::Print, .number = fd}, text, length, more, more_length);
}

void note_char(int fd, int c)
{
    char byte = static_cast<char>(c);
    note_print(fd, &byte, 1);
}

int note_vprintf(FILE* stream, const char* format, va_list args, int check = -1)
{
    int fd = stream_fd(stream);
    char text[sizeof(Record::text) + 1];
    int length = -1;
    if (header != nullptr && terminal_side(fd)) {
        va_list copy;
        va_copy(copy, args);
        KeepErrno keep;  // %m reads it, and vsnprintf may set it
        length = std::vsnprintf(text, sizeof text, format, copy);
        va_end(copy);
        if (length >= 0)
            note_print(fd, text, static_cast<std::size_t>(length));
    }
    if (check >= 0 && real_vfprintf_chk != nullptr)
        return real_vfprintf_chk(stream, check, format, args);
    return real_vfprintf(stream, format, args);
}

}  // namespace

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg)
{
    if (header == nullptr)
        return real_pthread_create(thread, attr, routine, arg);
    auto* start = static_cast<Start*>(std::malloc(sizeof(Start)));
    if (start == nullptr)
        return real_pthread_create(thread, attr, routine, arg);
    std::int64_t token = ++tokens;
    *start = {routine, arg, token};
    // Noted after the call, for the new thread's handle, but timed before it, for its place.
    std::int64_t time = now();
    int result = real_pthread_create(thread, attr, started, start);
    KeepErrno keep;
    if (result != 0)
        std::free(start);
    append({.call = Call::ThreadCreate,
        .number = result,
        .object = reinterpret_cast<void*>(routine),
        .value = result == 0 ? static_cast<std::int64_t>(*thread) : 0,
        .extra = token,
        .flags = static_cast<std::uint16_t>(result != 0 ? Failed : 0),
        .time = time});
    return result;
}

int pthread_join(pthread_t thread, void** result)
{
    append({.call = Call::JoinBegin, .value = static_cast<std::int64_t>(thread)});
    int outcome = real_pthread_join(thread, result);
    KeepErrno keep;
    append({.call = Call::JoinEnd, .number = outcome, .value = static_cast<std::int64_t>(thread)});
    return outcome;
}

void pthread_exit(void* result)
{
    append({.call = Call::ThreadExit});
    real_pthread_exit(result);
    __builtin_unreachable();
}

int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    if (header == nullptr)
        return real_pthread_mutex_lock(mutex);
    if (real_pthread_mutex_trylock(mutex) == 0) {
        append({.call = Call::MutexTake, .object = mutex});
        return 0;
    }
    append({.call = Call::MutexWait, .object = mutex});
    int result = real_pthread_mutex_lock(mutex);
    KeepErrno keep;
    append({.call = Call::MutexTake, .number = result, .object = mutex, .flags = Waited});
    return result;
}

int pthread_mutex_trylock(pthread_mutex_t* mutex)
{
    int result = real_pthread_mutex_trylock(mutex);
    KeepErrno keep;
    append({.call = result == 0 ? Call::MutexTake : Call::MutexBusy, .object = mutex});
    return result;
}

int pthread_mutex_unlock(pthread_mutex_t* mutex)
{
    // Noted first, so that the release comes before the take it lets happen.
    append({.call = Call::MutexRelease, .object = mutex});
    return real_pthread_mutex_unlock(mutex);
}

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex)
{
    return cond_wait(cond, mutex, [&] { return real_pthread_cond_wait(cond, mutex); });
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec* until)
{
    return cond_wait(cond, mutex, [&] { return real_pthread_cond_timedwait(cond, mutex, until); });
}

int pthread_cond_signal(pthread_cond_t* cond)
{
    append({.call = Call::CondSignal, .object = cond});
    return real_pthread_cond_signal(cond);
}

int pthread_cond_broadcast(pthread_cond_t* cond)
{
    append({.call = Call::CondBroadcast, .object = cond});
    return real_pthread_cond_broadcast(cond);
}

int sem_init(sem_t* sem, int shared, unsigned value)
{
    int result = real_sem_init(sem, shared, value);
    KeepErrno keep;
    append({.call = Call::SemInit,
        .object = sem,
        .value = value,
        .flags = static_cast<std::uint16_t>(result != 0 ? Failed : 0)});
    return result;
}

namespace {
int value_of(sem_t* sem)
{
    int value = 0;
    sem_getvalue(sem, &value);  // cannot fail for a semaphore the program just used
    return value;
}

int note_take(sem_t* sem, int result, bool waited)
{
    int error = errno;
    if (result == 0)
        append({.call = Call::SemTake,
            .object = sem,
            .value = value_of(sem),
            .flags = static_cast<std::uint16_t>(waited ? Waited : 0)});
    else
        append({.call = Call::SemFail, .number = error, .object = sem});
    errno = error;
    return result;
}
}  // namespace

int sem_wait(sem_t* sem)
{
    if (header == nullptr)
        return real_sem_wait(sem);
    int saved = errno;
    if (real_sem_trywait(sem) == 0)
        return note_take(sem, 0, false);
    errno = saved;
    append({.call = Call::SemWait, .object = sem, .value = value_of(sem)});
    int result = real_sem_wait(sem);
    return note_take(sem, result, true);
}

int sem_trywait(sem_t* sem)
{
    int result = real_sem_trywait(sem);
    return note_take(sem, result, false);
}

int sem_timedwait(sem_t* sem, const timespec* until)
{
    if (header == nullptr)
        return real_sem_timedwait(sem, until);
    int saved = errno;
    if (real_sem_trywait(sem) == 0)
        return note_take(sem, 0, false);
    errno = saved;
    append({.call = Call::SemWait, .object = sem, .value = value_of(sem)});
    int result = real_sem_timedwait(sem, until);
    return note_take(sem, result, true);
}

int sem_post(sem_t* sem)
{
    // Timed before the post, so that the wake it causes never seems to come first.
    std::int64_t time = now();
    int result = real_sem_post(sem);
    KeepErrno keep;
    append({.call = Call::SemPost,
        .object = sem,
        .value = value_of(sem),
        .flags = static_cast<std::uint16_t>(result != 0 ? Failed : 0),
        .time = time});
    return result;
}

int sched_yield()
{
    append({.call = Call::Yield});
    return real_sched_yield();
}

unsigned sleep(unsigned seconds)
{
    return asleep(Sleep, std::int64_t{seconds} * 1000000000, [&] { return real_sleep(seconds); });
}

int usleep(useconds_t microseconds)
{
    return asleep(Usleep, std::int64_t{microseconds} * 1000, [&] { return real_usleep(microseconds); });
}

int nanosleep(const timespec* asked, timespec* left)
{
    return asleep(Nanosleep, nanoseconds(asked), [&] { return real_nanosleep(asked, left); });
}

int clock_nanosleep(clockid_t clock, int flags, const timespec* asked, timespec* left)
{
    return asleep(ClockNanosleep, (flags & TIMER_ABSTIME) != 0 ? -1 : nanoseconds(asked),
        [&] { return real_clock_nanosleep(clock, flags, asked, left); });
}

int pause()
{
    return asleep(Pause, -1, [&] { return real_pause(); });
}

int sigsuspend(const sigset_t* mask)
{
    return asleep(Sigsuspend, -1, [&] { return real_sigsuspend(mask); });
}

unsigned alarm(unsigned seconds)
{
    ++inside;
    unsigned left = real_alarm(seconds);
    --inside;
    KeepErrno keep;
    append({.call = Call::Alarm, .value = seconds, .extra = left});
    return left;
}

sighandler_t signal(int sig, sighandler_t handler)
{
    if (header == nullptr || sig <= 0 || sig >= NSIG)
        return real_signal(sig, handler);
    struct sigaction action { };
    struct sigaction old { };
    std::uintptr_t before = dispositions[sig].handler.load();
    bool before_siginfo = dispositions[sig].siginfo.load();
    if (real_handler(handler)) {
        dispositions[sig].handler = reinterpret_cast<std::uintptr_t>(handler);
        dispositions[sig].siginfo = false;
        action.sa_sigaction = trampoline;
        action.sa_flags = SA_SIGINFO | SA_RESTART;  // the C library's signal(): handlers stay, calls resume
    } else {
        action.sa_handler = handler;
        action.sa_flags = SA_RESTART;
    }
    sigemptyset(&action.sa_mask);
    if (real_sigaction(sig, &action, &old) != 0) {
        KeepErrno keep;
        dispositions[sig].handler = before;
        dispositions[sig].siginfo = before_siginfo;
        return SIG_ERR;
    }
    KeepErrno keep;
    as_installed(old, before, before_siginfo);
    append({.call = Call::Install, .number = sig, .object = reinterpret_cast<void*>(handler_word(handler))});
    return old.sa_handler;
}

int sigaction(int sig, const struct sigaction* action, struct sigaction* old)
{
    if (header == nullptr || sig <= 0 || sig >= NSIG)
        return real_sigaction(sig, action, old);
    std::uintptr_t before = dispositions[sig].handler.load();
    bool before_siginfo = dispositions[sig].siginfo.load();
    struct sigaction mine { };
    const struct sigaction* given = action;
    std::uintptr_t handler = 0;
    if (action != nullptr) {
        bool siginfo = (action->sa_flags & SA_SIGINFO) != 0;
        handler = siginfo ? reinterpret_cast<std::uintptr_t>(action->sa_sigaction)
                          : handler_word(action->sa_handler);
        if (siginfo || real_handler(action->sa_handler)) {
            dispositions[sig].handler = handler;
            dispositions[sig].siginfo = siginfo;
            mine = *action;
            mine.sa_sigaction = trampoline;
            mine.sa_flags |= SA_SIGINFO;
            given = &mine;
        }
    }
    int result = real_sigaction(sig, given, old);
    KeepErrno keep;
    if (result != 0) {
        dispositions[sig].handler = before;
        dispositions[sig].siginfo = before_siginfo;
        return result;
    }
    if (old != nullptr)
        as_installed(*old, before, before_siginfo);
    if (action != nullptr)
        append(
            {.call = Call::Install, .number = sig, .object = reinterpret_cast<void*>(handler), .value = 1});
    return result;
}

int kill(pid_t pid, int sig)
{
    std::int64_t time = now();
    int result = real_kill(pid, sig);
    KeepErrno keep;
    append({.call = Call::Kill, .number = sig, .value = pid, .extra = result, .time = time});
    return result;
}

int raise(int sig)
{
    append({.call = Call::Raise, .number = sig});
    return real_raise(sig);
}

pid_t fork()
{
    append({.call = Call::ForkBegin});
    pid_t child = real_fork();
    KeepErrno keep;
    if (child == 0) {
        own_pid = getpid();
        own_tid = own_pid;  // the one thread a child has
        append({.call = Call::ProcessStart, .value = getppid()});
    } else {
        append({.call = Call::ForkEnd, .value = child});
    }
    return child;
}

pid_t wait(int* status)
{
    append({.call = Call::WaitBegin, .value = -1});
    int seen = 0;
    pid_t result = real_wait(&seen);
    KeepErrno keep;
    if (status != nullptr && result > 0)
        *status = seen;
    append({.call = Call::WaitEnd, .number = result < 0 ? keep.saved : 0, .value = result, .extra = seen});
    return result;
}

pid_t waitpid(pid_t pid, int* status, int options)
{
    append({.call = Call::WaitBegin, .value = pid});
    int seen = 0;
    pid_t result = real_waitpid(pid, &seen, options);
    KeepErrno keep;
    if (status != nullptr && result > 0)
        *status = seen;
    append({.call = Call::WaitEnd, .number = result < 0 ? keep.saved : 0, .value = result, .extra = seen});
    return result;
}

void exit(int status)
{
    exit_noted = true;
    append({.call = Call::Exit, .number = status});
    real_exit(status);
    __builtin_unreachable();
}

void _exit(int status)
{
    append({.call = Call::Exit, .number = status, .value = 1});
    real__exit(status);
    __builtin_unreachable();
}

void _Exit(int status)
{
    append({.call = Call::Exit, .number = status, .value = 1});
    real__Exit(status);
    __builtin_unreachable();
}

int setpriority(__priority_which_t which, id_t who, int niceness)
{
    int result = real_setpriority(which, who, niceness);
    KeepErrno keep;
    append({.call = Call::SetPriority,
        .number = static_cast<std::int32_t>(which),
        .value = who,
        .extra = niceness,
        .flags = static_cast<std::uint16_t>(result != 0 ? Failed : 0)});
    return result;
}

int getpriority(__priority_which_t which, id_t who)
{
    int result = real_getpriority(which, who);
    KeepErrno keep;
    append({.call = Call::GetPriority,
        .number = static_cast<std::int32_t>(which),
        .value = who,
        .extra = result});
    return result;
}

int nice(int increment)
{
    int result = real_nice(increment);
    KeepErrno keep;
    append({.call = Call::Nice, .value = increment, .extra = result});
    return result;
}

// Reads: what the person typed, as the program took it.
ssize_t read(int fd, void* buffer, std::size_t count)
{
    if (header == nullptr || fd != 0)
        return real_read(fd, buffer, count);
    append({.call = Call::ReadBegin, .number = fd});
    ssize_t result = real_read(fd, buffer, count);
    KeepErrno keep;
    append({.call = Call::ReadEnd, .number = fd, .value = result}, static_cast<const char*>(buffer),
        result > 0 ? static_cast<std::size_t>(result) : 0);
    return result;
}

namespace {
int note_getc(FILE* stream, int (*real)(FILE*))
{
    int fd = stream_fd(stream);
    append({.call = Call::ReadBegin, .number = fd});
    int got = real(stream);
    KeepErrno keep;
    char byte = static_cast<char>(got);
    append({.call = Call::ReadEnd, .number = fd, .value = got == EOF ? 0 : 1}, &byte, got == EOF ? 0 : 1);
    return got;
}
}  // namespace

// getchar, putchar, vprintf and the unlocked putc family have inline definitions in the C library's
// headers when optimising: ours take their symbol names by label.
int recorded_getchar() __asm__("getchar");
int recorded_getchar()
{
    append({.call = Call::ReadBegin, .number = 0});
    int got = real_getchar();
    KeepErrno keep;
    char byte = static_cast<char>(got);
    append({.call = Call::ReadEnd, .number = 0, .value = got == EOF ? 0 : 1}, &byte, got == EOF ? 0 : 1);
    return got;
}

int getc(FILE* stream)
{
    return note_getc(stream, real_getc);
}

int fgetc(FILE* stream)
{
    return note_getc(stream, real_fgetc);
}

char* fgets(char* buffer, int size, FILE* stream)
{
    int fd = stream_fd(stream);
    append({.call = Call::ReadBegin, .number = fd});
    char* got = real_fgets(buffer, size, stream);
    KeepErrno keep;
    std::size_t length = got != nullptr ? std::strlen(got) : 0;
    append({.call = Call::ReadEnd, .number = fd, .value = static_cast<std::int64_t>(length)}, buffer, length);
    return got;
}

// Prints, noted as they start, so that a program killed just after a line reached the screen still
// has it on its chart. The C library's stdio does not call write() through its symbol, so each path
// is seen once.
ssize_t write(int fd, const void* buffer, std::size_t count)
{
    note_print(fd, static_cast<const char*>(buffer), count);
    return real_write(fd, buffer, count);
}

int puts(const char* text)
{
    note_print(1, text, std::strlen(text), "\n", 1);
    return real_puts(text);
}

int fputs(const char* text, FILE* stream)
{
    note_print(stream_fd(stream), text, std::strlen(text));
    return real_fputs(text, stream);
}

int recorded_putchar(int c) __asm__("putchar");
int recorded_putchar(int c)
{
    note_char(1, c);
    return real_putchar(c);
}

int fputc(int c, FILE* stream)
{
    note_char(stream_fd(stream), c);
    return real_fputc(c, stream);
}

int putc(int c, FILE* stream)
{
    note_char(stream_fd(stream), c);
    return real_putc(c, stream);
}

std::size_t fwrite(const void* data, std::size_t size, std::size_t count, FILE* stream)
{
    note_print(stream_fd(stream), static_cast<const char*>(data), size * count);
    return real_fwrite(data, size, count, stream);
}

int recorded_vprintf(const char* format, va_list args) __asm__("vprintf");
int recorded_vprintf(const char* format, va_list args)
{
    return note_vprintf(stdout, format, args);
}

int vfprintf(FILE* stream, const char* format, va_list args)
{
    return note_vprintf(stream, format, args);
}

int printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = note_vprintf(stdout, format, args);
    va_end(args);
    return result;
}

int fprintf(FILE* stream, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = note_vprintf(stream, format, args);
    va_end(args);
    return result;
}

int __printf_chk(int check, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = note_vprintf(stdout, format, args, check);
    va_end(args);
    return result;
}

int __fprintf_chk(FILE* stream, int check, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = note_vprintf(stream, format, args, check);
    va_end(args);
    return result;
}

int __vprintf_chk(int check, const char* format, va_list args)
{
    return note_vprintf(stdout, format, args, check);
}

int __vfprintf_chk(FILE* stream, int check, const char* format, va_list args)
{
    return note_vprintf(stream, format, args, check);
}

int fputs_unlocked(const char* text, FILE* stream)
{
    note_print(stream_fd(stream), text, std::strlen(text));
    return real_fputs_unlocked(text, stream);
}

int recorded_fputc_unlocked(int c, FILE* stream) __asm__("fputc_unlocked");
int recorded_fputc_unlocked(int c, FILE* stream)
{
    note_char(stream_fd(stream), c);
    return real_fputc_unlocked(c, stream);
}

int recorded_putc_unlocked(int c, FILE* stream) __asm__("putc_unlocked");
int recorded_putc_unlocked(int c, FILE* stream)
{
    note_char(stream_fd(stream), c);
    return real_putc_unlocked(c, stream);
}

int recorded_putchar_unlocked(int c) __asm__("putchar_unlocked");
int recorded_putchar_unlocked(int c)
{
    note_char(1, c);
    return real_putchar_unlocked(c);
}

std::size_t fwrite_unlocked(const void* data, std::size_t size, std::size_t count, FILE* stream)
{
    note_print(stream_fd(stream), static_cast<const char*>(data), size * count);
    return real_fwrite_unlocked(data, size, count, stream);
}

void perror(const char* text)
{
    char line[sizeof(Record::text) + 1];
    {
        KeepErrno keep;
        const char* error = std::strerror(keep.saved);
        int length = text != nullptr && *text != '\0'
            ? std::snprintf(line, sizeof line, "%s: %s\n", text, error)
            : std::snprintf(line, sizeof line, "%s\n", error);
        note_print(2, line, static_cast<std::size_t>(length));
    }
    real_perror(text);
}

void psignal(int sig, const char* text)
{
    char line[sizeof(Record::text) + 1];
    {
        KeepErrno keep;
        const char* description = strsignal(sig);
        int length = text != nullptr && *text != '\0'
            ? std::snprintf(line, sizeof line, "%s: %s\n", text, description)
            : std::snprintf(line, sizeof line, "%s\n", description);
        note_print(2, line, static_cast<std::size_t>(length));
    }
    real_psignal(sig, text);
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name, performance-no-int-to-ptr)
