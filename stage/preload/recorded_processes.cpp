// The recorder's signals, processes, sleeps and priority: handlers run through a trampoline that
// notes each run, a fork notes the child's start, and a sleep is noted as it begins and ends.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "recorder.hpp"

using namespace demo::trace;
using namespace recording;

// The interposers take the C library's declarations as they are (their parameter names differ from
// ours), and a handler or a start routine is kept as an address word, which is what a record holds.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name, performance-no-int-to-ptr)

namespace {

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

}  // namespace

extern "C" {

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

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name, performance-no-int-to-ptr)
