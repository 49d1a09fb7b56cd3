// One stepped run of a program: started with the scheduler preloaded, held at its synchronisation
// calls, and the model of its objects (who holds which mutex, a semaphore's value, who waits on which
// condition) that says which thread can go. Facts only: the words are in told.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "step_control.hpp"
#include "symbols.hpp"

namespace demo::step {

struct Launch {
    std::string path;               // the program
    std::vector<std::string> args;  // after its name
    std::string scheduler;          // the preload library
    std::string timescale;          // preloaded too when not empty, with `time_scale`
    double time_scale = 1;
    bool output_terminal = false;  // give the program a terminal for its output (line-buffered)
    bool input_pipe = false;       // give the program a pipe for its input, fed by type_enter()
};

struct Thread {
    int number = 0;  // 1 for main, then in the order of creation
    State state = State::unused;
    Op op = Op::none;
    std::uint64_t object = 0, object2 = 0;
    std::int64_t value = 0;
    Op back = Op::none;  // for Op::back: the outside call it came back from
    std::string text;    // for Op::print: what it would print, raw
    std::uint64_t self = 0;
    bool busy = false;
    std::uint64_t waits_on = 0;  // a condition variable it waits on, not signalled yet
};

// Why a thread cannot go now.
struct Blocked {
    enum Kind { none, mutex, condition, semaphore, join, outside, running } kind = none;
    std::uint64_t object = 0;
    int holder = 0;  // the thread holding the mutex, or joined; 0: none known, -1: itself
};

struct Outcome {
    std::string output;  // standard output and error, as the program wrote them
    bool killed = false;
    int value = 0;         // exit status, or the signal that ended it
    bool attached = true;  // the scheduler ran the program's main
};

class Run {
public:
    // Starts the program; throws std::runtime_error with the reason when it cannot.
    explicit Run(const Launch& launch);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Waits until no thread of the program runs. False once the program has ended (or main has
    // returned, so that it ends by itself).
    bool settle();

    const std::vector<Thread>& threads() const { return threads_; }
    // Whether thread `index` (into threads()) can take its step now; with `outside_counts`, a thread
    // in an outside call counts as ready (it is waited for when chosen).
    bool ready(std::size_t index, bool outside_counts) const;
    std::vector<std::size_t> ready_threads(bool outside_counts) const;
    Blocked blocked(std::size_t index) const;

    // Lets thread `index` take its step (waiting first for an outside call to come back).
    void go(std::size_t index);
    // Sends `signal` to the program and waits a moment for a handler to run.
    void send(int signal);
    void type_enter() const;
    bool handles(int signal) const;
    bool ignores(int signal) const;

    // What the program printed since the last call.
    std::string take_output();
    // Ends the program if it still runs, and gives how it ended; what it printed is in take_output().
    Outcome finish(bool kill_it);

    // The program's own name for an address (a variable or a function), if its symbols say.
    std::optional<std::string> name_of(std::uint64_t address);
    int thread_of_handle(std::uint64_t self) const;  // its number, or 0
    pid_t pid() const { return pid_; }

private:
    void read_slots();
    void drain(bool wait_for_end);
    // Whether the program has ended; if so, its status is kept and its output read to the end.
    bool reaped();
    void note_handler_posts();

    Control* control_ = nullptr;
    int control_fd_ = -1;
    int output_fd_ = -1, input_fd_ = -1;
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
    std::string path_;
    std::string output_;
    std::vector<Thread> threads_;
    std::uint32_t handler_posts_seen_ = 0;
    // The model.
    std::map<std::uint64_t, int> owner_;  // mutex -> thread number (-2: held where we can't see)
    std::map<std::uint64_t, int> depth_;  // mutex -> times taken by its owner
    std::map<std::uint64_t, std::int64_t> sem_value_;
    std::map<std::uint64_t, std::vector<int>> cond_waiters_;  // condition -> thread numbers, in order
    std::optional<Symbols> symbols_;
    int last_ = -1;  // the thread that went last (index)
};

}  // namespace demo::step
