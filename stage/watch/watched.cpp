#include "watched.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sched.h>

#include <csignal>
#include <elf.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__aarch64__)
#include <asm/ptrace.h>
#endif

namespace demo::watch {

namespace {

constexpr std::chrono::milliseconds busy_patience{250};

std::string failed(const char* call)
{
    return std::string(call) + ": " + std::strerror(errno);
}

// The one-letter state of a thread ('R', 'S', 't', 'Z'...) from its /proc stat file, kept open;
// 'X' when the thread is gone. The command name in parentheses may hold anything: the state follows
// the last ')'.
char state_of(int stat_fd)
{
    char text[512];
    ssize_t got = pread(stat_fd, text, sizeof text - 1, 0);
    if (got <= 0)
        return 'X';
    text[got] = '\0';
    const char* close_paren = std::strrchr(text, ')');
    return close_paren != nullptr && close_paren[1] == ' ' ? close_paren[2] : 'X';
}

#if defined(__x86_64__)
constexpr std::size_t debugreg(int i)
{
    return offsetof(struct user, u_debugreg) + static_cast<std::size_t>(i) * sizeof(long);
}

// DR7's length field: 1, 2, 8 and 4 bytes are 00, 01, 10 and 11.
unsigned long length_bits(std::size_t size)
{
    switch (size) {
    case 1:
        return 0;
    case 2:
        return 1;
    case 8:
        return 2;
    default:
        return 3;
    }
}
#endif

}  // namespace

Watched::Watched(const std::string& path, const std::vector<std::string>& args, int output)
{
    // The child tells through a pipe closed by exec which step failed and why.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        throw Unwatchable(failed("pipe"));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) {
        close(report[0]);
        close(report[1]);
        throw Unwatchable(failed("fork"));
    }
    if (pid_ == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (output >= 0 && output != 1)
            dup2(output, 1);  // a failure shows in the output missing, as with a closed stream
        int step = 0;
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0) {
            step = 1;
            execv(path.c_str(), argv.data());
        }
        int why[2] = {step, errno};
        ssize_t ignored = write(report[1], why, sizeof why);  // the parent sees the exit either way
        (void)ignored;
        _exit(127);
    }
    close(report[1]);
    int status = 0;
    while (waitpid(pid_, &status, __WALL) < 0 && errno == EINTR) { }
    int why[2] = {0, 0};
    ssize_t told = read(report[0], why, sizeof why);
    close(report[0]);
    if (!WIFSTOPPED(status)) {
        pid_ = -1;
        errno = why[1];
        if (told == static_cast<ssize_t>(sizeof why) && why[0] == 0)
            throw Unwatchable("cannot trace the program (" + failed("ptrace") +
                "): a container or an emulator may forbid it");
        throw Unwatchable(failed("execv"));
    }
    threads_[pid_] = Thread{State::Held, 0, false};
    order_.push_back(pid_);
    long options = PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, pid_, 0L, options) != 0) {
        std::string why_not = "cannot trace the program (" + failed("ptrace") + ")";
        kill();
        throw Unwatchable(why_not);
    }
}

Watched::~Watched()
{
    kill();
    for (auto& [tid, thread] : threads_)
        if (thread.stat_fd >= 0)
            close(thread.stat_fd);
}

void Watched::kill()
{
    if (pid_ <= 0 || ended_)
        return;
    ::kill(pid_, SIGKILL);
    // Each thread is reaped by its own id, so that no other child of ours is.
    for (pid_t tid : order_)
        if (tid != pid_ && threads_[tid].state != State::Ended)
            while (waitpid(tid, nullptr, __WALL) < 0 && errno == EINTR) { }
    int status = 0;
    while (true) {
        pid_t got = waitpid(pid_, &status, __WALL);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || WIFEXITED(status) || WIFSIGNALED(status))
            break;
    }
    ended_ = true;
    wait_status_ = status;
}

void Watched::watch(std::uint64_t address, std::size_t size)
{
    if ((size != 1 && size != 2 && size != 4 && size != 8) || address % size != 0)
        throw Unwatchable("the processor watches 1, 2, 4 or 8 aligned bytes");
    address_ = address;
    size_ = size;
    watching_ = true;
    for (auto& [tid, thread] : threads_)
        if (thread.state == State::Held)
            arm(tid, true);
}

void Watched::arm(pid_t tid, bool on)
{
    Thread& thread = threads_[tid];
    if (thread.watched == on)
        return;
#if defined(__x86_64__)
    unsigned long control = 0;
    if (on) {
        // DR0 catches writes only, DR1 reads and writes; both enabled for this thread (L0, L1).
        unsigned long length = length_bits(size_);
        control = 1UL | (1UL << 2) | ((1UL | (length << 2)) << 16) | ((3UL | (length << 2)) << 20);
        if (ptrace(PTRACE_POKEUSER, tid, debugreg(0), address_) != 0 ||
            ptrace(PTRACE_POKEUSER, tid, debugreg(1), address_) != 0)
            throw Unwatchable("cannot set a hardware watchpoint (" + failed("ptrace") +
                "): a virtual machine or an emulator may offer none");
    }
    if (ptrace(PTRACE_POKEUSER, tid, debugreg(7), control) != 0)
        throw Unwatchable("cannot set a hardware watchpoint (" + failed("ptrace") +
            "): a virtual machine or an emulator may offer none");
#elif defined(__aarch64__)
    user_hwdebug_state state{};
    iovec vector{&state, sizeof state};
    if (ptrace(PTRACE_GETREGSET, tid, NT_ARM_HW_WATCH, &vector) != 0 || (state.dbg_info & 0xff) == 0)
        throw Unwatchable("cannot set a hardware watchpoint: the processor offers none to this program");
    std::uint64_t base = address_ & ~std::uint64_t{7};
    unsigned offset = static_cast<unsigned>(address_ - base);
    // Enabled, for user space (privilege 0b10), loads and stores (0b11), the bytes watched selected.
    std::uint32_t bytes = ((1U << size_) - 1U) << offset;
    state.dbg_regs[0].addr = on ? base : 0;
    state.dbg_regs[0].ctrl = on ? (1U | (2U << 1) | (3U << 3) | (bytes << 5)) : 0;
    vector.iov_len = offsetof(user_hwdebug_state, dbg_regs) + sizeof state.dbg_regs[0];
    if (ptrace(PTRACE_SETREGSET, tid, NT_ARM_HW_WATCH, &vector) != 0)
        throw Unwatchable("cannot set a hardware watchpoint (" + failed("ptrace") +
            "): a virtual machine or an emulator may offer none");
#else
    (void)on;
    throw Unwatchable("hardware watchpoints are known only on x86-64 and aarch64");
#endif
    thread.watched = on;
}

std::int64_t Watched::value(pid_t tid) const
{
    // A word read from the aligned eight bytes that hold the variable, never past them.
    std::uint64_t word_at = address_ & ~std::uint64_t{7};
    long word = ptrace(PTRACE_PEEKDATA, tid, word_at, nullptr);
    auto bytes = static_cast<std::uint64_t>(word) >> (8 * (address_ - word_at));
    switch (size_) {
    case 1:
        return static_cast<std::int8_t>(bytes);
    case 2:
        return static_cast<std::int16_t>(bytes);
    case 4:
        return static_cast<std::int32_t>(bytes);
    default:
        return static_cast<std::int64_t>(bytes);
    }
}

std::size_t Watched::number(pid_t tid) const
{
    return static_cast<std::size_t>(std::find(order_.begin(), order_.end(), tid) - order_.begin()) + 1;
}

std::vector<pid_t> Watched::held() const
{
    std::vector<pid_t> found;
    for (pid_t tid : order_)
        if (threads_.at(tid).state == State::Held)
            found.push_back(tid);
    return found;
}

void Watched::resume(pid_t tid)
{
    Thread& thread = threads_[tid];
    arm(tid, watching_);
    int signal = thread.signal;
    thread.signal = 0;
    thread.state = State::Running;
    if (ptrace(PTRACE_CONT, tid, 0L, static_cast<long>(signal)) != 0)
        thread.state = State::Ended;  // killed meanwhile: its end is reaped with the program's
}

std::vector<Event> Watched::go(pid_t tid)
{
    auto found = threads_.find(tid);
    if (found == threads_.end() || found->second.state != State::Held)
        return {};
    resume(tid);
    // Most often the thread stops again within microseconds: giving it the processor (rather than
    // sleeping until the kernel's signal comes) saves a wake-up each way.
    std::vector<Event> events;
    for (int i = 0; i < 64; ++i) {
        int status = 0;
        if (waitpid(tid, &status, __WALL | WNOHANG) == tid) {
            handle(tid, status, events);
            break;
        }
        sched_yield();
    }
    std::vector<Event> more = settle(false);
    events.insert(events.end(), more.begin(), more.end());
    return events;
}

std::vector<Event> Watched::wait()
{
    return settle(true);
}

bool Watched::settled()
{
    for (auto& [tid, thread] : threads_) {
        if (thread.state == State::Starting)
            return false;
        // A thread asleep in a call (a join, a lock, a read) goes on only when another lets it.
        if (thread.state == State::Running) {
            if (thread.stat_fd < 0) {
                char path[64];
                std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", pid_, tid);
                thread.stat_fd = open(path, O_RDONLY | O_CLOEXEC);
            }
            char state = thread.stat_fd >= 0 ? state_of(thread.stat_fd) : 'X';
            if (state != 'S' && state != 'Z' && state != 'X')
                return false;
        }
    }
    return true;
}

std::vector<Event> Watched::settle(bool need_event)
{
    std::vector<Event> events;
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    auto last_event = std::chrono::steady_clock::now();
    while (!ended_) {
        // Each thread is asked by its own id, so that no other child of ours is reaped here.
        bool any = false;
        for (std::size_t i = 0; i < order_.size(); ++i) {
            pid_t tid = order_[i];
            if (threads_[tid].state == State::Ended)
                continue;
            int status = 0;
            pid_t got = waitpid(tid, &status, __WALL | WNOHANG);
            if (got == tid) {
                handle(tid, status, events);
                any = true;
            }
        }
        if (any)
            last_event = std::chrono::steady_clock::now();
        if (ended_ || (any && !need_event))
            continue;
        if ((!need_event || !events.empty()) && settled())
            break;
        // A thread that neither stops nor sleeps (a busy loop that never touches the variable) is
        // left to run on: the threads held are asked about meanwhile.
        if (!need_event && !held().empty() && std::chrono::steady_clock::now() - last_event > busy_patience &&
            std::none_of(threads_.begin(), threads_.end(),
                [](const auto& thread) { return thread.second.state == State::Starting; }))
            break;
        timespec patience{0, 1000000};
        sigtimedwait(&child, nullptr, &patience);
    }
    // New threads reach their first stop in whatever order the scheduler ran them: they are told in
    // the order they were created, so that one run of choices always reads the same.
    std::vector<std::size_t> started;
    for (std::size_t i = 0; i < events.size(); ++i)
        if (events[i].kind == Event::Kind::Started)
            started.push_back(i);
    std::vector<Event> births;
    births.reserve(started.size());
    for (std::size_t i : started)
        births.push_back(events[i]);
    std::stable_sort(births.begin(), births.end(),
        [this](const Event& a, const Event& b) { return number(a.tid) < number(b.tid); });
    for (std::size_t i = 0; i < started.size(); ++i)
        events[started[i]] = births[i];
    return events;
}

void Watched::handle(pid_t tid, int status, std::vector<Event>& events)
{
    Thread& thread = threads_[tid];
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
        thread.state = State::Ended;
        if (thread.stat_fd >= 0)
            close(thread.stat_fd);
        thread.stat_fd = -1;
        events.push_back({Event::Kind::Ended, tid});
        if (tid == pid_) {
            ended_ = true;
            wait_status_ = status;
        }
        return;
    }
    if (!WIFSTOPPED(status))
        return;
    int signal = WSTOPSIG(status);
    int event = status >> 16;
    if (event == PTRACE_EVENT_CLONE) {
        unsigned long child = 0;
        ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &child);  // cannot fail: the thread is in this stop
        auto born = static_cast<pid_t>(child);
        if (threads_.find(born) == threads_.end()) {
            threads_[born] = Thread{};
            order_.push_back(born);
        }
        resume(tid);
        return;
    }
    if (event != 0) {  // an exec: the program goes on, its watch gone with its old image
        thread.watched = false;
        resume(tid);
        return;
    }
    if (thread.state == State::Starting && signal == SIGSTOP) {
        // A new thread's first stop: watched before it runs a single instruction of its own.
        thread.state = State::Held;
        arm(tid, watching_);
        events.push_back({Event::Kind::Started, tid});
        return;
    }
    siginfo_t info{};
    if (signal == SIGTRAP && ptrace(PTRACE_GETSIGINFO, tid, nullptr, &info) == 0 &&
        info.si_code == TRAP_HWBKPT) {
        thread.state = State::Held;
        events.push_back(accessed(tid));
        return;
    }
    // Any other signal is the program's own: delivered as it goes on.
    thread.signal = signal;
    resume(tid);
}

// NOLINTNEXTLINE(readability-make-member-function-const): on aarch64 it lifts the watch for a step
Event Watched::accessed(pid_t tid)
{
    Event seen{Event::Kind::Accessed, tid};
#if defined(__x86_64__)
    // The trap comes after the access: the value in memory is the one read or written, since no
    // other thread of the program runs meanwhile. DR6's bit 0 is set when DR0, the store-only
    // watch, took part.
    long dr6 = ptrace(PTRACE_PEEKUSER, tid, debugreg(6), nullptr);
    ptrace(PTRACE_POKEUSER, tid, debugreg(6), 0L);  // cannot fail: the thread is stopped
    seen.access = (dr6 & 1) != 0 ? Access::Store : Access::Load;
    long rip = ptrace(PTRACE_PEEKUSER, tid, offsetof(struct user, regs.rip), nullptr);
    seen.pc = static_cast<std::uint64_t>(rip) - 1;  // the instruction ends where rip points
#elif defined(__aarch64__)
    // The trap comes before the access: the instruction at pc says load or store (bit 22, the L bit
    // of the load and store encodings), and one step with the watch lifted performs it.
    user_pt_regs regs{};
    iovec vector{&regs, sizeof regs};
    ptrace(PTRACE_GETREGSET, tid, NT_PRSTATUS, &vector);  // cannot fail: the thread is stopped
    seen.pc = regs.pc;
    long word = ptrace(PTRACE_PEEKTEXT, tid, regs.pc, nullptr);
    seen.access = ((static_cast<std::uint64_t>(word) >> 22) & 1) != 0 ? Access::Load : Access::Store;
    arm(tid, false);
    int status = 0;
    if (ptrace(PTRACE_SINGLESTEP, tid, nullptr, nullptr) == 0)
        while (waitpid(tid, &status, __WALL) < 0 && errno == EINTR) { }
    arm(tid, watching_);
#endif
    seen.value = value(tid);
    return seen;
}

}  // namespace demo::watch
