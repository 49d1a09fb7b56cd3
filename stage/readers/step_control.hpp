// The control block that `posix-demos step` shares with the scheduler preload in the stepped program:
// one slot per thread, saying what the thread would do next, and a word per slot on which the thread
// waits for its turn. Plain data, the same layout on both sides; no words, no clock.
//
// The hand-over: a thread that reaches a synchronisation call fills its slot, sets its state to
// `parked`, bumps `event` and waits on its `go` word. The command waits on `event` until no thread is
// `running`, decides, and sets one slot's state to `running` and its `go` word to 1. So exactly one
// thread of the program runs at a time.
#pragma once

#include <cstdint>

namespace demo::step {

inline constexpr std::uint32_t control_magic = 0x53544550;  // "STEP"
inline constexpr int most_threads = 64;
inline constexpr int most_text = 120;
inline constexpr int most_handler_posts = 32;

enum class State : std::uint32_t {
    unused,
    running,  // between two synchronisation calls
    parked,   // before a synchronisation call, waiting for its turn
    outside,  // in a call that blocks outside the model (reading input, sleeping)
    ended,
};

// What a parked thread would do next, or, for `outside`, what it is doing.
enum class Op : std::uint32_t {
    none,
    start,      // a new thread, before its first line
    create,     // object: the start routine
    join,       // value: the thread handle joined
    exit,       // pthread_exit
    lock,       // object: the mutex, or a stream locked with flockfile
    unlock,     // object: the mutex
    wait,       // object: the condition variable, object2: the mutex let go while waiting
    relock,     // after a wait: object the condition variable, object2: the mutex taken back
    signal,     // object: the condition variable
    broadcast,  // object: the condition variable
    sem_wait,   // object: the semaphore, value: its value when the thread parked
    sem_post,   // object: the semaphore, value: its value when the thread parked
    yield,
    print,  // text: what it prints, object: the stream (its lock is taken while it prints)
    read,   // outside: reading input (value: the descriptor)
    sleep,  // outside: sleeping (value: nanoseconds)
    back,   // after an outside call, before the thread goes on
};

struct Slot {
    std::uint32_t go;     // futex word: 1 lets the thread take its step
    std::uint32_t state;  // State
    std::uint32_t op;     // Op
    std::int32_t tid;
    std::uint64_t self;  // pthread_t
    std::uint64_t object, object2;
    std::int64_t value;
    std::int32_t busy;   // the last attempt at this op found the object taken (the model was wrong)
    std::uint32_t back;  // for `back`: the Op of the outside call
    std::uint32_t text_length;
    char text[most_text];
};

struct HandlerPost {
    std::uint64_t sem;
};

struct Control {
    std::uint32_t magic;
    std::uint32_t event;                     // futex word: bumped whenever a thread parks, leaves or ends
    std::uint32_t threads;                   // slots taken, main's first
    std::uint32_t finished;                  // main has returned: every call runs free
    std::uint64_t handled_signals;           // bit n: the program set a handler for signal n
    std::uint64_t ignored_signals;           // bit n: the program ignores signal n
    std::uint64_t bias;                      // where the executable was loaded, less where it was linked
    std::uint32_t handler_posts;             // semaphore posts made inside signal handlers, in order
    std::uint32_t attached;                  // the program's main runs under the scheduler
    std::uint64_t stdout_file, stderr_file;  // the standard streams, whose locks flockfile takes
    HandlerPost posts[most_handler_posts];
    Slot slot[most_threads];
};

}  // namespace demo::step
