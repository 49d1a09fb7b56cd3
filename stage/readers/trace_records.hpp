// The records a traced program leaves behind: the recorder preload appends one per call it sees to a
// shared-memory buffer that posix-demos made, and reads back once the program has ended. Typed
// fields only: what a record means in words is for the command to say.
//
// The buffer is a header and two regions of fixed-size records, one for the calls a program may make
// millions of times (prints, untroubled takes and posts, yields) and one for the rarer ones that carry
// the story (waits that had to wait, threads, processes, signals, sleeps). Each region keeps its first
// records and then, as a ring, its latest: a full buffer never blocks the program, it forgets the
// middle and counts what it forgot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace demo::trace {

enum class Call : std::uint16_t {
    ProcessStart,   // value: parent's pid (0 for the traced program itself); number: a Forker
    ThreadCreate,   // object: start routine; value: the new thread's pthread_t; extra: token; number: result
    ThreadStart,    // object: start routine; value: its pthread_t; extra: the creator's token
    ThreadEnd,      // object: start routine (the routine returned)
    ThreadExit,     // pthread_exit
    JoinBegin,      // value: the pthread_t joined
    JoinEnd,        // value: the pthread_t joined; number: result
    MutexWait,      // object: the mutex, already held by another thread
    MutexTake,      // object: the mutex; flags: Waited if a MutexWait came first
    MutexBusy,      // object: the mutex (trylock found it held)
    MutexRelease,   // object: the mutex
    CondWait,       // object: the condition variable; extra: the mutex
    CondWoken,      // object: the condition variable; extra: the mutex; number: result
    CondSignal,     // object: the condition variable
    CondBroadcast,  // object: the condition variable
    SemInit,        // object: the semaphore; value: its value
    SemWait,        // object: the semaphore; value: its value (0: the caller must wait)
    SemTake,        // object: the semaphore; value: its value after; flags: Waited; extra: its value
                    // as read just before the take (other threads may move it between: a hint)
    SemFail,        // object: the semaphore; number: errno (EINTR, EAGAIN, ETIMEDOUT)
    SemPost,        // object: the semaphore; value: its value after
    Yield,          // sched_yield
    SleepBegin,     // number: a Sleeper; value: nanoseconds asked for (-1: until a signal)
    SleepEnd,       // number: a Sleeper; value: what it gave back
    ReadBegin,      // number: file descriptor
    ReadEnd,        // number: file descriptor; value: bytes read (-1 error, 0 end of file); text: them
    Install,        // number: signal; object: handler (0 default, 1 ignore); value: 1 for sigaction
    HandlerStart,   // number: signal; object: handler; value: sender's pid; extra: si_code
    HandlerEnd,     // number: signal; object: handler; value: 1 if the signal is pending again
    Kill,           // number: signal; value: target pid; extra: 0, or errno (Failed)
    Raise,          // number: signal
    Alarm,          // value: seconds asked for; extra: seconds the previous alarm had left
    ForkBegin,      // number: a Forker; extra: clone's flags; text: the path spawned
    ForkEnd,        // value: the child's pid (in the parent; -1: failed, extra: errno); number: a Forker
    WaitBegin,      // value: the pid waited for (-1: any)
    WaitEnd,        // value: the pid reported (-1: none); extra: its status word; number: errno
    Exit,           // number: status; value: 1 for _exit
    SetPriority,    // number: which; value: who; extra: the niceness asked for; flags: Failed
    GetPriority,    // number: which; value: who; extra: the niceness given back
    Nice,           // value: increment; extra: the niceness after
    Print,          // number: file descriptor; text: what was printed; length: its full length
                    // (Failed: nothing was printed; extra: errno)

    // Later kinds, after the first: the numbers above never change.
    MutexFail,        // object: the mutex; number: the error (EDEADLK, EINVAL, ENOTRECOVERABLE, ...)
    PrintMore,        // number: file descriptor; text: the next bytes of the Print before it in this
                      // thread; length: the bytes of that print from here to its end
    ExecBegin,        // number: an Execer; text: the path as the program gave it
    ExecFail,         // number: errno; text: the path (the process goes on in its old image)
    Image,            // the recorder started in this process's image (the first, or one exec ran):
                      // text: its executable's path; value: where it was loaded, less where linked
    ThreadCancelled,  // the thread ended neither by returning nor by pthread_exit (cancelled)
    HandlerLeft,      // number: signal; object: handler; value: handlers left at once: the handler
                      // was left by longjmp or siglongjmp, and what follows runs outside it
};

// The fields of every kind, and what a failure looks like:
// - A call that failed carries the Failed flag. Its error number is in `number` for MutexFail,
//   MutexRelease, ExecFail, SemInit, SemFail, SemPost, WaitEnd, and the result of JoinEnd, CondWoken
//   and ThreadCreate; in `extra` for Print, ReadEnd, Kill (else 0) and ForkEnd.
// - MutexTake's number is 0, or EOWNERDEAD: the owner died holding it and the caller now holds it.
// - MutexRelease with Failed: the unlock failed (number: EPERM for a mutex the caller does not hold).
// - ProcessStart and ForkBegin/ForkEnd: number is a Forker, how the child was made; ForkBegin's extra
//   holds clone's flags, its text the path for Spawn; ForkEnd's value is the child's pid (-1: failed).
//   A vfork or CLONE_VFORK child's records carry its own pid and come, in time, between its parent's
//   ForkBegin and ForkEnd. A process that execs a new image has an ExecBegin, then (the exec done) a
//   ProcessStart and an Image in the same pid.
// - Every record carries the pid and tid of the thread that made it: a tid seen after that thread's
//   ThreadEnd, ThreadExit or ThreadCancelled is a new thread.

// What a sleeping call was.
enum Sleeper : std::int32_t { Sleep, Usleep, Nanosleep, ClockNanosleep, Pause, Sigsuspend };

// How a process was made (ProcessStart, ForkBegin, ForkEnd).
enum Forker : std::int32_t { Fork, Vfork, Clone, Spawn };

// Which exec call ran (ExecBegin).
enum Execer : std::int32_t { Execve, Execv, Execvp, Execvpe, Execl, Execlp, Execle, Fexecve, Execveat };

// Record flags.
enum : std::uint16_t {
    Waited = 1,     // the take came after a wait
    Failed = 2,     // the call gave back an error
    InHandler = 4,  // recorded while a signal handler ran
};

struct Record {
    std::uint64_t seq;  // the append's number + 1, stored last: only a complete record counts
    std::int64_t time;  // CLOCK_MONOTONIC, nanoseconds
    std::int32_t pid, tid;
    Call call;
    std::uint16_t flags;
    std::int32_t number;
    std::uint64_t object;
    std::int64_t value, extra;
    std::uint32_t length;  // of what was printed or read, whole; text holds its start
    char text[68];
};
static_assert(sizeof(Record) == 128);

// Which region a call's record goes to.
constexpr int steady = 0;  // the calls a loop repeats
constexpr int story = 1;   // everything else
inline int region_of(Call call, std::uint16_t flags)
{
    switch (call) {
    case Call::Print:
    case Call::PrintMore:
        return (flags & InHandler) != 0 ? story : steady;
    case Call::MutexTake:
    case Call::SemTake:
        return (flags & Waited) != 0 ? story : steady;
    case Call::MutexRelease:
    case Call::MutexBusy:
    case Call::SemPost:
    case Call::CondSignal:
    case Call::CondBroadcast:
    case Call::Yield:
    case Call::GetPriority:
        return steady;
    default:
        return story;
    }
}

struct Region {
    std::uint64_t first;  // slot of its first record
    std::uint64_t head;   // records kept from its start
    std::uint64_t ring;   // records kept from its end
    std::uint64_t next;   // appends so far (atomic)
};

constexpr std::uint64_t magic = 0x65636172'74646f70;  // "podtrace"
constexpr std::size_t path_max = 4096;

struct Header {
    std::uint64_t magic;
    std::uint32_t state;  // 0 until the traced program has written what follows, 2 after (atomic)
    std::int32_t pid;     // the traced program
    std::int64_t start;   // when its recorder started
    double scale;         // how much faster than written its sleeps and alarms run (1: not at all)
    std::uint64_t bias;   // where its executable was loaded, less where it was linked
    Region regions[2];
    char exe[path_max];  // its executable
};
constexpr std::size_t records_offset = (sizeof(Header) + 4095) / 4096 * 4096;

// What a traced run left: its records in time order, and what did not fit.
struct Recording {
    std::string exe;
    std::uint64_t bias = 0;
    double scale = 1;
    pid_t pid = 0;
    std::int64_t start = 0;
    std::vector<Record> records;
    struct Gap {
        std::int64_t from = 0, to = 0;  // between these times, records were dropped
        std::uint64_t dropped = 0;
    };
    std::vector<Gap> gaps;
    std::uint64_t dropped() const;
};

// The buffer, made and owned by posix-demos: a memory file the program's recorder maps through
// /proc/<our pid>/fd/<n>, so that a program that execs another hands it the same buffer.
class Buffer {
public:
    // `records` slots in all; POSIX_DEMOS_TRACE_RECORDS changes the default. Throws
    // std::system_error when the memory can't be had.
    explicit Buffer(std::size_t records = default_records());
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // The value of POSIX_DEMOS_TRACE for the program's environment.
    std::string where() const;
    // Whether the program's recorder found it and wrote its header.
    bool claimed() const;
    Recording read() const;

    static std::size_t default_records();

private:
    int fd_ = -1;
    void* map_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace demo::trace
