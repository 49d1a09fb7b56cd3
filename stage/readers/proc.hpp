// One reader per /proc file of a process or thread, each giving back the file's fields as they are:
// a state, signal sets, processor ticks, niceness, context switches, the call a thread is in, its
// children. No clock, no words: what the fields mean to a person is for the command to say. Every
// read is bounded, and a file that can't be read says so by its errno.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace demo {

// A process's or a thread's state, as the kernel gives it by letter.
enum class State : char {
    gone = 0,  // no such process (any more)
    running = 'R',
    sleeping = 'S',
    idle = 'I',     // a kernel thread with nothing to do
    waiting = 'D',  // uninterruptible, in the kernel
    stopped = 'T',
    traced = 't',
    zombie = 'Z',  // ended, not yet reaped
    dead = 'X',
    parked = 'P',
    unknown = '?',
};
State state_from(char letter);
// Whether it has ended: gone, a zombie, or dead.
constexpr bool ended(State s)
{
    return s == State::gone || s == State::zombie || s == State::dead;
}

// A set of signals as /proc gives it: bit (n - 1) stands for signal n.
struct SignalSet {
    std::uint64_t bits = 0;
    bool has(int sig) const { return sig >= 1 && sig <= 64 && (bits >> (sig - 1) & 1U) != 0; }
    bool empty() const { return bits == 0; }
    bool operator==(const SignalSet&) const = default;
};

// Whether a read failed because the process or thread is gone.
bool gone(int error);

// /proc/PID/stat, or /proc/PID/task/TID/stat with a thread's ID.
struct Stat {
    int error = 0;  // 0, or the errno of the read
    State state = State::gone;
    std::string comm;  // the kernel's name for it, cut at 15 characters
    pid_t parent = 0;
    bool kernel_thread = false;
    long ticks = -1;  // user plus system time, in clock ticks
    int niceness = 0;
    unsigned long long started = 0;  // start time since boot, which tells a reused ID apart
};
Stat read_stat(pid_t pid, pid_t tid = 0);

// /proc/PID/status, or a thread's.
struct Status {
    int error = 0;
    State state = State::gone;
    pid_t group = 0;           // Tgid: the process a thread belongs to
    long uid = -1;             // the real user
    SignalSet pending;         // SigPnd: sent to this thread alone
    SignalSet shared_pending;  // ShdPnd: sent to the process
    SignalSet blocked, ignored, caught;
    long voluntary = -1, involuntary = -1;  // context switches
};
Status read_status(pid_t pid, pid_t tid = 0);

// /proc/PID/task/TID/syscall: what the thread is doing in the kernel.
struct Syscall {
    int error = 0;
    enum Kind { unknown, running, none, call } kind = unknown;  // none: not in a call at all
    long number = -1;            // in the thread's own table (a 32-bit program's are its own)
    std::uint64_t argument = 0;  // the first argument
};
Syscall read_syscall(pid_t pid, pid_t tid);

// The threads of a process, the children one of its threads forked (task/TID/children), all of
// its children and everything below it, in order of ID.
std::vector<pid_t> threads_of(pid_t pid);
std::vector<pid_t> children_of_thread(pid_t pid, pid_t tid);
std::vector<pid_t> children_of(pid_t parent);
std::vector<pid_t> descendants_of(pid_t root);

// The last part of argv[0] as thread `tid` sees it; empty when it can't be read.
std::string command_name(pid_t pid, pid_t tid);

// Whether descriptor `fd` of the process is a terminal.
bool is_terminal(pid_t pid, std::uint64_t fd);

// Whether the executable the thread runs is a 32-bit ELF file (its calls come in the 32-bit table).
bool runs_32bit(pid_t pid, pid_t tid);

// The state and processor time of a whole process, for the waits: /proc/PID/stat.
inline Stat state_of(pid_t pid)
{
    return read_stat(pid);
}

}  // namespace demo
