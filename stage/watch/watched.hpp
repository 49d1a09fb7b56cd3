// A program run as our own tracee under the processor's hardware watchpoints, one thread at a time.
// Every thread of it stops where it starts and right after each load or store of one variable; a
// stopped thread goes on only when told, alone, until its next such stop. The interleaving of that
// variable's accesses is thus exactly the one chosen. Facts only: who did what, the value, where.
//
// x86-64: two debug registers watch the variable, DR0 for writes only and DR1 for reads and writes;
// both fire after the access, and DR6 then says whether DR0 (a store) took part. aarch64: one
// watchpoint for loads and stores, set through NT_ARM_HW_WATCH; it fires before the access, so the
// instruction itself says load or store, and one single step (the watch lifted) performs it.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/types.h>

namespace demo::watch {

enum class Access { Load, Store };

struct Event {
    enum class Kind { Started, Accessed, Ended };
    Kind kind = Kind::Started;
    pid_t tid = 0;
    Access access = Access::Load;  // for Accessed: what the thread did to the variable
    std::int64_t value = 0;        // for Accessed: the value read or written
    std::uint64_t pc = 0;          // for Accessed: an address inside the accessing instruction
};

// Why the watch can't be set: no ptrace here, no hardware watchpoint, the program won't start.
struct Unwatchable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Watched {
public:
    // Starts the program at `path`, stopped before its first instruction, its standard output on
    // `output` (ours when -1). SIGCHLD must be blocked in the calling thread (the tracer sleeps in
    // sigtimedwait for it); the program gets the signal mask cleared. Throws Unwatchable.
    Watched(const std::string& path, const std::vector<std::string>& args, int output = -1);
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
    ~Watched();  // a program still running is killed and reaped

    pid_t pid() const { return pid_; }

    // Watches the `size` bytes (1, 2, 4 or 8, aligned) at `address` in every thread, those to come
    // too. Throws Unwatchable.
    void watch(std::uint64_t address, std::size_t size);
    // From now on, a thread let go runs unwatched, and threads to come are not watched.
    void stop_watching() { watching_ = false; }

    // The variable's value now, as its `size` bytes say (sign-extended), read through held thread
    // `tid` (only a stopped thread's memory can be read).
    std::int64_t value(pid_t tid) const;

    // A thread's number: 1 for the first, then in the order the threads were created.
    std::size_t number(pid_t tid) const;

    // The stopped threads, in the order they were created.
    std::vector<pid_t> held() const;
    bool ended() const { return ended_; }
    int wait_status() const { return wait_status_; }  // the program's, once ended

    // Lets held thread `tid` go until it stops again, blocks in a call, or ends, the others staying
    // where they are; then until every thread of the program is stopped, blocked or ended. A thread
    // that does none of these for a quarter of a second (a busy loop that never touches the
    // variable) is left running, and stops at its next access like the others.
    std::vector<Event> go(pid_t tid);
    // Waits for at least one event (or the end), then as `go` does.
    std::vector<Event> wait();

    void kill();

private:
    enum class State { Starting, Held, Running, Ended };
    struct Thread {
        State state = State::Starting;
        int signal = 0;  // a signal to deliver when it goes on
        bool watched = false;
        int stat_fd = -1;  // its /proc stat file, open while it runs
    };

    std::vector<Event> settle(bool need_event);
    void handle(pid_t tid, int status, std::vector<Event>& events);
    bool settled();
    void arm(pid_t tid, bool on);
    Event accessed(pid_t tid);
    void resume(pid_t tid);

    pid_t pid_ = -1;
    std::map<pid_t, Thread> threads_;
    std::vector<pid_t> order_;
    std::uint64_t address_ = 0;
    std::size_t size_ = 0;
    bool watching_ = false;
    bool ended_ = false;
    int wait_status_ = 0;
};

}  // namespace demo::watch
