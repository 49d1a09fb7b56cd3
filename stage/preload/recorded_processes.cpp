// The recorder's signals, processes, sleeps and priority: handlers run through a trampoline that
// notes each run (and a longjmp out of one), every way of making a process (fork, vfork, clone,
// posix_spawn) notes the child's start in the child's own name, an exec is noted as it is tried and
// as it fails, and a sleep is noted as it begins and ends.
//
// Not seen: a clone child with a thread area of its own (CLONE_SETTLS, a thread library's), the C
// library's own processes (system(), popen(): their programs' recorders start with their own pid),
// and sysv_signal, sigset and bsd_signal, which install the program's handler without us.

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <alloca.h>
#include <sched.h>
#include <spawn.h>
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
// sender and whether the same signal came again while it ran. What the program installed and how
// (flags, mask) goes to the kernel unchanged but for the handler's address and SA_SIGINFO, which
// changes nothing else on Linux; SIG_DFL and SIG_IGN go unchanged.
struct Disposition {
    std::atomic<std::uintptr_t> handler{0};
    std::atomic<bool> siginfo{false};
};
Disposition dispositions[NSIG];

// The handlers running on this thread, innermost last, for a longjmp out of them.
struct Running {
    std::uintptr_t handler;
    int sig;
    int outer;  // `inside` as the handler found it
};
constexpr int deepest = 16;
__thread Running running_handlers[deepest] __attribute__((tls_model("initial-exec")));

void trampoline(int sig, siginfo_t* info, void* context)
{
    int saved = errno;
    int outer = inside;
    inside = 0;
    std::uintptr_t handler = dispositions[sig].handler.load();
    if (handling < deepest)
        running_handlers[handling] = {handler, sig, outer};
    ++handling;
    note({.call = Call::HandlerStart,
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
    note({.call = Call::HandlerEnd,
        .number = sig,
        .object = reinterpret_cast<void*>(handler),
        .value = sigismember(&pending, sig) == 1 ? 1 : 0});
    --handling;
    inside = outer;
    errno = saved;
}

// A handler the program wrote, as opposed to SIG_DFL, SIG_IGN or SIG_ERR (whichever member of the
// action's union the program set, the address is the same word).
bool a_function(void (*handler)(int))
{
    return handler != SIG_DFL && handler != SIG_IGN && handler != SIG_ERR;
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

std::uintptr_t handler_word(void (*handler)(int))
{
    return handler == SIG_DFL ? 0 : handler == SIG_IGN ? 1 : reinterpret_cast<std::uintptr_t>(handler);
}

std::uint16_t failed(int result)
{
    return result != 0 ? Failed : 0;
}

template <typename T> std::int64_t begin_sleep(Sleeper sleeper, T asked)
{
    if (inside == 0)
        note({.call = Call::SleepBegin, .number = sleeper, .value = static_cast<std::int64_t>(asked)});
    return ++inside;
}

void end_sleep(Sleeper sleeper, std::int64_t result)
{
    if (--inside == 0)
        note({.call = Call::SleepEnd, .number = sleeper, .value = result});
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

// Process ids: a child made by fork, or by clone without CLONE_VM, has memory of its own, and takes
// its own ids. A vfork or CLONE_VFORK child borrows its parent thread's memory, ids included, while
// the parent waits: the parent takes its own back when the child has exec'd or ended.
struct Ids {
    pid_t pid, tid;
    int inside, handling;
};

Ids ids()
{
    identify();
    return {own_pid, own_tid, inside, handling};
}

void restore(const Ids& saved)
{
    own_pid = saved.pid;
    own_tid = saved.tid;
    inside = saved.inside;
    handling = saved.handling;
}

void become_child()
{
    own_pid = getpid();
    own_tid = gettid();
}

// What a clone child runs first: its start, then the program's function.
struct Cloned {
    int (*function)(void*);
    void* arg;
    int flags;
    pid_t parent;
};

int cloned(void* given)
{
    Cloned start = *static_cast<Cloned*>(given);
    if ((start.flags & CLONE_VM) == 0 || (start.flags & CLONE_VFORK) != 0)
        become_child();
    if ((start.flags & CLONE_VM) == 0)
        forked_streams();  // a copy, as a fork's child has
    if ((start.flags & CLONE_THREAD) != 0)
        note({.call = Call::ThreadStart, .object = reinterpret_cast<void*>(start.function)});
    else
        note({.call = Call::ProcessStart, .number = Clone, .value = start.parent});
    int status = start.function(start.arg);
    note({.call = Call::Exit, .number = status, .value = 1});
    if ((start.flags & CLONE_VM) != 0 && (start.flags & CLONE_VFORK) == 0)
        __atomic_fetch_sub(&sharing, 1, __ATOMIC_RELAXED);
    return status;
}

void note_fork_end(Forker how, pid_t child, int error)
{
    note({.call = Call::ForkEnd,
        .number = how,
        .value = child,
        .extra = child < 0 ? error : 0,
        .flags = static_cast<std::uint16_t>(child < 0 ? Failed : 0)});
}

// An exec, noted as it is tried and, when it comes back, as failed.
template <typename Real> int exec(Execer how, const char* path, const Real& call)
{
    // What the streams' buffers hold is lost with the old image, not printed: no catching up here.
    {
        KeepErrno keep;
        note({.call = Call::ExecBegin, .number = how}, path, path != nullptr ? std::strlen(path) : 0);
    }
    int result = call();
    KeepErrno keep;
    note({.call = Call::ExecFail, .number = keep.saved, .flags = Failed}, path,
        path != nullptr ? std::strlen(path) : 0);
    return result;
}

// The arguments of execl, execlp and execle, as the array the other execs take.
std::size_t count_arguments(va_list args)
{
    std::size_t count = 1;
    // The caller started the list, which the analyzer does not follow.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    while (va_arg(args, char*) != nullptr)
        ++count;
    return count;
}

void fill_arguments(char** argv, const char* first, va_list args)
{
    std::size_t k = 0;
    argv[k++] = const_cast<char*>(first);
    for (char* next = nullptr; (next = va_arg(args, char*)) != nullptr;)
        argv[k++] = next;
    argv[k] = nullptr;
}

}  // namespace

// vfork's child runs on its parent's stack until it execs or ends, so vfork can't be wrapped in a
// function that returns twice through one frame: like the C library's own, it keeps its return address
// in a register across the system call. Around the call, two hooks of ours.
extern "C" {
__attribute__((visibility("hidden"), used)) void recording_vfork_before();
__attribute__((visibility("hidden"), used)) long recording_vfork_after(long result);
}

namespace {
__thread Ids vforked_from __attribute__((tls_model("initial-exec")));
}  // namespace

void recording_vfork_before()
{
    KeepErrno keep;
    vforked_from = ids();
    catch_up_standard();
    note({.call = Call::ForkBegin, .number = Vfork});
}

long recording_vfork_after(long result)
{
    if (result == 0) {
        become_child();
        note({.call = Call::ProcessStart, .number = Vfork, .value = vforked_from.pid});
        return 0;
    }
    restore(vforked_from);
    if (result < 0) {
        errno = static_cast<int>(-result);
        note_fork_end(Vfork, -1, errno);
        return -1;
    }
    KeepErrno keep;
    note_fork_end(Vfork, static_cast<pid_t>(result), 0);
    return result;
}

#if defined(__x86_64__)
__asm__(R"(
    .text
    .globl vfork
    .type vfork, @function
vfork:
    .cfi_startproc
    subq $8, %rsp
    .cfi_adjust_cfa_offset 8
    call recording_vfork_before
    addq $8, %rsp
    .cfi_adjust_cfa_offset -8
    popq %rdi
    .cfi_adjust_cfa_offset -8
    .cfi_register %rip, %rdi
    movl $58, %eax
    syscall
    pushq %rdi
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %rip, 0
    movq %rax, %rdi
    subq $8, %rsp
    .cfi_adjust_cfa_offset 8
    call recording_vfork_after
    addq $8, %rsp
    .cfi_adjust_cfa_offset -8
    ret
    .cfi_endproc
    .size vfork, .-vfork
)");
#endif

extern "C" {

int sched_yield()
{
    note({.call = Call::Yield});
    return real_sched_yield()();
}

unsigned sleep(unsigned seconds)
{
    return asleep(Sleep, std::int64_t{seconds} * 1000000000, [&] { return real_sleep()(seconds); });
}

int usleep(useconds_t microseconds)
{
    return asleep(Usleep, std::int64_t{microseconds} * 1000, [&] { return real_usleep()(microseconds); });
}

int nanosleep(const timespec* asked, timespec* left)
{
    return asleep(Nanosleep, nanoseconds(asked), [&] { return real_nanosleep()(asked, left); });
}

int clock_nanosleep(clockid_t clock, int flags, const timespec* asked, timespec* left)
{
    return asleep(ClockNanosleep, (flags & TIMER_ABSTIME) != 0 ? -1 : nanoseconds(asked),
        [&] { return real_clock_nanosleep()(clock, flags, asked, left); });
}

int pause()
{
    return asleep(Pause, -1, [&] { return real_pause()(); });
}

int sigsuspend(const sigset_t* mask)
{
    return asleep(Sigsuspend, -1, [&] { return real_sigsuspend()(mask); });
}

unsigned alarm(unsigned seconds)
{
    ++inside;
    unsigned left = real_alarm()(seconds);
    --inside;
    KeepErrno keep;
    note({.call = Call::Alarm, .value = seconds, .extra = left});
    return left;
}

// The C library's signal() chooses the flags (SA_RESTART unless siginterrupt said otherwise) and the
// mask; it installs the program's handler, and then ours takes its place with the same flags and mask.
sighandler_t signal(int sig, sighandler_t handler)
{
    if (header == nullptr || sig <= 0 || sig >= NSIG)
        return real_signal()(sig, handler);
    std::uintptr_t before = dispositions[sig].handler.load();
    bool before_siginfo = dispositions[sig].siginfo.load();
    if (a_function(handler)) {
        dispositions[sig].handler = reinterpret_cast<std::uintptr_t>(handler);
        dispositions[sig].siginfo = false;
    }
    sighandler_t old = real_signal()(sig, handler);
    KeepErrno keep;
    if (old == SIG_ERR) {
        dispositions[sig].handler = before;
        dispositions[sig].siginfo = before_siginfo;
        return SIG_ERR;
    }
    if (a_function(handler)) {
        struct sigaction action { };
        if (real_sigaction()(sig, nullptr, &action) == 0 && action.sa_handler == handler) {
            action.sa_sigaction = trampoline;
            action.sa_flags |= SA_SIGINFO;
            real_sigaction()(sig, &action, nullptr);  // cannot fail: the same signal, a valid action
        }
    }
    if (reinterpret_cast<void*>(old) == reinterpret_cast<void*>(trampoline))
        old = reinterpret_cast<sighandler_t>(before);
    note({.call = Call::Install, .number = sig, .object = reinterpret_cast<void*>(handler_word(handler))});
    return old;
}

int sigaction(int sig, const struct sigaction* action, struct sigaction* old)
{
    if (header == nullptr || sig <= 0 || sig >= NSIG)
        return real_sigaction()(sig, action, old);
    std::uintptr_t before = dispositions[sig].handler.load();
    bool before_siginfo = dispositions[sig].siginfo.load();
    struct sigaction mine { };
    const struct sigaction* given = action;
    std::uintptr_t handler = 0;
    if (action != nullptr) {
        handler = handler_word(action->sa_handler);
        if (a_function(action->sa_handler)) {
            dispositions[sig].handler = handler;
            dispositions[sig].siginfo = (action->sa_flags & SA_SIGINFO) != 0;
            mine = *action;
            mine.sa_sigaction = trampoline;
            mine.sa_flags |= SA_SIGINFO;
            given = &mine;
        }
    }
    int result = real_sigaction()(sig, given, old);
    KeepErrno keep;
    if (result != 0) {
        dispositions[sig].handler = before;
        dispositions[sig].siginfo = before_siginfo;
        return result;
    }
    if (old != nullptr)
        as_installed(*old, before, before_siginfo);
    if (action != nullptr)
        note({.call = Call::Install, .number = sig, .object = reinterpret_cast<void*>(handler), .value = 1});
    return result;
}

int kill(pid_t pid, int sig)
{
    std::int64_t time = header != nullptr ? now() : 0;
    int result = real_kill()(pid, sig);
    KeepErrno keep;
    note({.call = Call::Kill,
        .number = sig,
        .value = pid,
        .extra = result != 0 ? keep.saved : 0,
        .flags = failed(result),
        .time = time});
    return result;
}

int raise(int sig)
{
    note({.call = Call::Raise, .number = sig});
    return real_raise()(sig);
}

pid_t fork()
{
    Ids parent = ids();
    {
        KeepErrno keep;
        catch_up_standard();
        note({.call = Call::ForkBegin, .number = Fork});
    }
    pid_t child = real_fork()();
    KeepErrno keep;
    if (child == 0) {
        become_child();
        note({.call = Call::ProcessStart, .number = Fork, .value = parent.pid});
        forked_streams();
    } else {
        note_fork_end(Fork, child, keep.saved);
    }
    return child;
}

int clone(int (*function)(void*), void* stack, int flags, void* arg, ...)
{
    // The optional arguments, read as far as the flags say they were given.
    // NOLINTBEGIN(clang-analyzer-valist.Uninitialized): started here, which the analyzer loses
    va_list more;
    va_start(more, arg);
    pid_t* parent_tid = nullptr;
    void* tls = nullptr;
    pid_t* child_tid = nullptr;
    bool wants_tls = (flags & CLONE_SETTLS) != 0;
    bool wants_child_tid = (flags & (CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID)) != 0;
    if ((flags & (CLONE_PARENT_SETTID | CLONE_PIDFD)) != 0 || wants_tls || wants_child_tid)
        parent_tid = va_arg(more, pid_t*);
    if (wants_tls || wants_child_tid)
        tls = va_arg(more, void*);
    if (wants_child_tid)
        child_tid = va_arg(more, pid_t*);
    va_end(more);
    // NOLINTEND(clang-analyzer-valist.Uninitialized)
    // A child with a thread area of its own (a thread library's) or without a stack is left alone.
    if (header == nullptr || wants_tls || stack == nullptr || function == nullptr)
        return real_clone()(function, stack, flags, arg, parent_tid, tls, child_tid);
    Ids parent = ids();
    {
        KeepErrno keep;
        catch_up_standard();
        note({.call = Call::ForkBegin, .number = Clone, .extra = flags});
    }
    // The child's start goes at the top of its own stack, where neither side's frames are.
    auto top = reinterpret_cast<std::uintptr_t>(stack);
    auto* start = reinterpret_cast<Cloned*>((top - sizeof(Cloned)) & ~std::uintptr_t{15});
    *start = {function, arg, flags, parent.pid};
    bool shares = (flags & CLONE_VM) != 0 && (flags & CLONE_VFORK) == 0;
    if (shares)
        __atomic_fetch_add(&sharing, 1, __ATOMIC_RELAXED);
    int child = real_clone()(cloned, start, flags, start, parent_tid, tls, child_tid);
    KeepErrno keep;
    if (child < 0 && shares)
        __atomic_fetch_sub(&sharing, 1, __ATOMIC_RELAXED);
    restore(parent);
    note_fork_end(Clone, child, keep.saved);
    return child;
}

// posix_spawn and posix_spawnp alike: the child noted as spawned, whatever the real call gives back.
static int spawned(decltype(&::posix_spawn) real, pid_t* pid, const char* name,
    const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attributes, char* const argv[],
    char* const envp[])
{
    if (header != nullptr) {
        catch_up_standard();
        note({.call = Call::ForkBegin, .number = Spawn}, name, std::strlen(name));
    }
    pid_t child = -1;
    int result = real(&child, name, actions, attributes, argv, envp);
    if (pid != nullptr && result == 0)
        *pid = child;
    KeepErrno keep;
    note_fork_end(Spawn, result == 0 ? child : -1, result);
    return result;
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
    const posix_spawnattr_t* attributes, char* const argv[], char* const envp[])
{
    return spawned(real_posix_spawn(), pid, path, actions, attributes, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
    const posix_spawnattr_t* attributes, char* const argv[], char* const envp[])
{
    return spawned(real_posix_spawnp(), pid, file, actions, attributes, argv, envp);
}

int execve(const char* path, char* const argv[], char* const envp[])
{
    return exec(Execve, path, [&] { return real_execve()(path, argv, envp); });
}

int execv(const char* path, char* const argv[])
{
    return exec(Execv, path, [&] { return real_execve()(path, argv, environ); });
}

int execvp(const char* file, char* const argv[])
{
    return exec(Execvp, file, [&] { return real_execvp()(file, argv); });
}

int execvpe(const char* file, char* const argv[], char* const envp[])
{
    return exec(Execvpe, file, [&] { return real_execvpe()(file, argv, envp); });
}

int fexecve(int fd, char* const argv[], char* const envp[])
{
    return exec(Fexecve, "", [&] { return real_fexecve()(fd, argv, envp); });
}

int execl(const char* path, const char* first, ...)
{
    va_list args;
    va_start(args, first);
    std::size_t count = count_arguments(args);
    va_end(args);
    auto** argv = static_cast<char**>(alloca((count + 1) * sizeof(char*)));
    va_start(args, first);
    fill_arguments(argv, first, args);
    va_end(args);
    return exec(Execl, path, [&] { return real_execve()(path, argv, environ); });
}

int execlp(const char* file, const char* first, ...)
{
    va_list args;
    va_start(args, first);
    std::size_t count = count_arguments(args);
    va_end(args);
    auto** argv = static_cast<char**>(alloca((count + 1) * sizeof(char*)));
    va_start(args, first);
    fill_arguments(argv, first, args);
    va_end(args);
    return exec(Execlp, file, [&] { return real_execvp()(file, argv); });
}

int execle(const char* path, const char* first, ...)
{
    va_list args;
    va_start(args, first);
    std::size_t count = count_arguments(args);
    char* const* envp = va_arg(args, char* const*);
    va_end(args);
    auto** argv = static_cast<char**>(alloca((count + 1) * sizeof(char*)));
    va_start(args, first);
    fill_arguments(argv, first, args);
    va_end(args);
    return exec(Execle, path, [&] { return real_execve()(path, argv, envp); });
}

pid_t wait(int* status)
{
    note({.call = Call::WaitBegin, .value = -1});
    int seen = 0;
    pid_t result = real_wait()(&seen);
    KeepErrno keep;
    if (status != nullptr && result > 0)
        *status = seen;
    note({.call = Call::WaitEnd,
        .number = result < 0 ? keep.saved : 0,
        .value = result,
        .extra = seen,
        .flags = static_cast<std::uint16_t>(result < 0 ? Failed : 0)});
    return result;
}

pid_t waitpid(pid_t pid, int* status, int options)
{
    note({.call = Call::WaitBegin, .value = pid});
    int seen = 0;
    pid_t result = real_waitpid()(pid, &seen, options);
    KeepErrno keep;
    if (status != nullptr && result > 0)
        *status = seen;
    note({.call = Call::WaitEnd,
        .number = result < 0 ? keep.saved : 0,
        .value = result,
        .extra = seen,
        .flags = static_cast<std::uint16_t>(result < 0 ? Failed : 0)});
    return result;
}

void exit(int status)
{
    {
        KeepErrno keep;
        catch_up_standard();
    }
    exit_noted = true;
    note({.call = Call::Exit, .number = status});
    real_exit()(status);
    __builtin_unreachable();
}

void _exit(int status)
{
    note({.call = Call::Exit, .number = status, .value = 1});
    real__exit()(status);
    __builtin_unreachable();
}

void _Exit(int status)
{
    note({.call = Call::Exit, .number = status, .value = 1});
    real__Exit()(status);
    __builtin_unreachable();
}

// A jump out of a handler leaves it: what follows runs outside it.
void longjmp(jmp_buf to, int value)
{
    left_by_jump();
    real_longjmp()(to, value);
    __builtin_unreachable();
}

void _longjmp(jmp_buf to, int value)
{
    left_by_jump();
    real__longjmp()(to, value);
    __builtin_unreachable();
}

void siglongjmp(sigjmp_buf to, int value)
{
    left_by_jump();
    real_siglongjmp()(to, value);
    __builtin_unreachable();
}

void __longjmp_chk(jmp_buf to, int value)
{
    left_by_jump();
    real_longjmp_chk()(to, value);
    __builtin_unreachable();
}

int setpriority(__priority_which_t which, id_t who, int niceness)
{
    int result = real_setpriority()(which, who, niceness);
    KeepErrno keep;
    note({.call = Call::SetPriority,
        .number = static_cast<std::int32_t>(which),
        .value = who,
        .extra = niceness,
        .flags = failed(result)});
    return result;
}

int getpriority(__priority_which_t which, id_t who)
{
    int result = real_getpriority()(which, who);
    KeepErrno keep;
    note({.call = Call::GetPriority,
        .number = static_cast<std::int32_t>(which),
        .value = who,
        .extra = result});
    return result;
}

int nice(int increment)
{
    int result = real_nice()(increment);
    KeepErrno keep;
    note({.call = Call::Nice, .value = increment, .extra = result});
    return result;
}

}  // extern "C"

#pragma GCC visibility push(hidden)
namespace recording {

// Leaves every handler running on this thread: a jump out of a handler goes back to where the
// program set it, which is, but for a program that sets one inside a handler, outside them all.
void left_by_jump()
{
    if (handling <= 0)
        return;
    KeepErrno keep;
    int innermost = (handling < deepest ? handling : deepest) - 1;
    note({.call = Call::HandlerLeft,
        .number = running_handlers[innermost].sig,
        .object = reinterpret_cast<void*>(running_handlers[innermost].handler),
        .value = handling});
    inside = running_handlers[0].outer;
    handling = 0;
}

}  // namespace recording
#pragma GCC visibility pop

// NOLINTEND(readability-inconsistent-declaration-parameter-name, performance-no-int-to-ptr)
