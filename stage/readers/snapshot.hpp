// What the kernel knows of a running program and of its live descendants, read from /proc in one
// pass: per process its state, niceness, processor time and signal sets; per thread its state, the
// call it is blocked in (with the program's variable for a futex wait) and its context switches.
// Only what the view shows is read, so that a snapshot costs a fraction of a millisecond.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "calls.hpp"
#include "proc.hpp"
#include "symbols.hpp"

namespace demo {

struct ThreadView {
    pid_t tid = 0;
    State state = State::unknown;
    Syscall::Kind doing = Syscall::unknown;  // unknown: not read, or hidden from us
    bool kernel_thread = false;              // the kernel's own: it has no calls of a program
    long call = -1;                          // the number, in the table of `abi`
    const char* call_name = nullptr;         // from that table; null when the number is not in it
    Waits waits = Waits::other;              // what the call waits for
    std::uint64_t argument = 0;              // the call's first argument
    std::optional<std::string> variable;     // a futex wait: the program's variable holding the word
    bool reads_terminal = false;             // a read: whether its descriptor is a terminal
    long voluntary = -1, involuntary = -1;   // context switches; -1 when not shown
    SignalSet pending;                       // sent to this thread alone
    SignalSet blocked;
};

// Why the calls of a process's threads are not shown.
enum class Hidden {
    nothing,
    another_user,  // shown only to the process's owner and to root
    restricted,    // the kernel's ptrace restrictions hide them from other processes
};

struct ProcessView {
    pid_t pid = 0;
    pid_t parent = 0;
    int depth = 0;  // 0: the process asked for; 1: its child; 2: a grandchild ...
    std::string name;
    State state = State::unknown;  // of the process as a whole, from its threads' states
    int niceness = 0;
    long cpu_ticks = 0;  // user and system time, in clock ticks
    Abi abi = Abi::native;
    SignalSet pending, blocked, ignored, caught;
    std::vector<ThreadView> threads;
    bool ended = false;  // it ended while the snapshot was being taken: what is here is partial
    Hidden hidden = Hidden::nothing;
};

struct Snapshot {
    std::vector<ProcessView> processes;  // the process asked for first, each child after its parent
    // Why there is nothing to show, when `processes` is empty: the errno of reading `path`.
    int error = 0;
    std::string path;
};

// Takes snapshots. It keeps what it learnt of each process (its symbols, its call table) between
// snapshots, so that a live view reads an executable once and not ten times a second, and forgets a
// process once a snapshot no longer finds it.
class KernelView {
public:
    // The process and, unless `descendants` is false, everything below it.
    Snapshot take(pid_t pid, bool descendants = true);

    // How many processes it keeps something of.
    std::size_t remembered() const { return known_.size(); }

private:
    struct Known {
        unsigned long long started = 0;  // start time, which tells a reused process ID apart
        Abi abi = Abi::native;
        std::optional<Symbols> symbols;  // read at the first futex wait, kept even when empty
    };
    Known& known(pid_t pid, pid_t tid, unsigned long long started);
    bool read_process(pid_t pid, int depth, bool descendants, Snapshot& into);
    static void read_thread(ProcessView& p, Known& known, ThreadView& t, bool& calls_hidden);

    std::map<pid_t, Known> known_;
};

}  // namespace demo
