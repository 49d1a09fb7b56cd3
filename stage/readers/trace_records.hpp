// The records a traced program leaves behind: the recorder preload appends one per call it sees to a
// shared-memory ring that posix-demos made, and posix-demos drains the ring while the program runs, as
// perf's tool drains the kernel's. Typed fields only: what a record means in words is for the command
// to say.
//
// The ring's protocol. Each slot's `seq` word says whose the slot is:
//   free(m)      = m << 2        the drainer took the slot's last record; an append numbered m or later
//                                may claim it (every slot starts as free(0))
//   writing(i)   = i << 2 | 1    append number i claimed it and is filling it in
//   complete(i)  = i << 2 | 2    append number i filled it in; only the drainer touches it now
// An append takes its number i from the header's `next` (a fetch-and-add), and its slot is i modulo
// the ring's size. It claims the slot by a compare-and-swap from free(m <= i) to writing(i), so that
// no two appends ever fill one slot, then writes the record and publishes it with a release store of
// complete(i). The drainer reads a slot only in complete(i) (an acquire load), copies it, and frees
// it by a compare-and-swap from complete(i) to free(i + 1): if that fails, the program wrote the slot
// behind our back and the copy is dropped, never misread.
//
// The drainer works in batches, as perf's tool does: it sleeps on the `wanted` futex word for a
// millisecond or so at a time, and an append that finds the ring half full (its number that far
// past `drained`, how far the drainer has looked) sets `wanted` and wakes it, like perf's wakeup
// watermark. So the two sides rarely touch the same cache lines at the same time.
//
// When the drainer is behind all the same, an append waits for its slot, briefly and boundedly: it
// spins, then sets `wanted` and wakes the drainer, and sleeps on `passes` (a futex, a millisecond at
// most each time) while the drainer's `drained` still moves. It gives the record up, and counts it in
// `dropped`, once the drainer has not moved for a second, or when the slot is still being
// written by an append a lap behind for 10 ms (at once if two laps behind: a process killed in the
// middle of one, a handler that jumped out of one). After one such give-up on a stalled drainer, later
// appends give up at once until the drainer moves again, so a program whose command is gone runs at full
// speed, unrecorded. Nothing here takes a lock, allocates or calls anything but the clock, atomics and the
// raw futex system call: appending is safe in a handler, after a fork, with any signal blocked, and never
// makes the program wait for ever.
//
// The command keeps the ring's size and its own read position to itself and never reads them back
// from the shared memory, which the program can write: what it reads there are records and counts,
// each bounded before use.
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
    std::uint64_t seq;  // whose the slot is (see above): complete(i) once the record is whole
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

// The ring's slot states.
constexpr std::uint64_t slot_free = 0, slot_writing = 1, slot_complete = 2;
constexpr std::uint64_t slot_state(std::uint64_t index, std::uint64_t tag)
{
    return index << 2 | tag;
}

constexpr std::uint64_t magic = 0x32636172'74646f70;  // "podtrac2"

// The buffer's first page. Each word that one side writes often has a cache line of its own.
struct Header {
    std::uint64_t magic;
    std::uint64_t slots;                // the ring's size, set by posix-demos, read once by each recorder
    std::uint32_t state;                // 0 until the first recorder has written pid, start and bias, 2 after
    std::int32_t pid;                   // the traced program
    std::int64_t start;                 // when its recorder started
    std::uint64_t bias;                 // where its executable was loaded, less where it was linked
    double scale;                       // how much faster than written its sleeps run (1: not at all)
    alignas(64) std::uint64_t next;     // appends numbered so far (the recorders')
    alignas(64) std::uint64_t dropped;  // appends given up (the recorders')
    alignas(64) std::uint64_t drained;  // the append number the drainer has looked up to (posix-demos's)
    std::uint32_t passes;               // drains that took records (a futex word the recorders wait on)
    alignas(64) std::uint32_t wanted;   // 1 once an append waits (a futex word the drainer sleeps on)
};
constexpr std::size_t records_offset = 4096;
static_assert(sizeof(Header) <= records_offset);

// What a traced run left: its records in time order, and what did not fit.
struct Recording {
    // As the first recorder wrote them (pid, start, bias, scale) and as /proc named its executable;
    // posix-demos trace puts what it knows itself in place of all but the bias, which is as the
    // program's recorder saw it (a wrong one only misnames).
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
    // The executable each process ran when its recorder started (a fork's, an exec's), as
    // /proc/<pid>/exe said when its ProcessStart was drained; empty if the process had gone by then.
    struct Image {
        pid_t pid = 0;
        std::int64_t time = 0;
        std::string exe;
    };
    std::vector<Image> images;
    std::uint64_t dropped() const;
};

// The buffer, made and owned by posix-demos: a memory file the program's recorder maps through
// /proc/<our pid>/fd/<n>, so that a program that forks or execs hands its children the same ring.
// One thread drains it while the program runs; read() takes the rest once every process has ended.
class Buffer {
public:
    // A ring of `slots` records (rounded up to a power of two, at least 64); of the records drained,
    // the first `keep` / 2 and the latest `keep` / 2 are kept and the middle counted as dropped.
    // Throws std::system_error when the memory can't be had.
    explicit Buffer(std::size_t slots = default_slots, std::size_t keep = default_keep());
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // The value of POSIX_DEMOS_TRACE for the program's environment.
    std::string where() const;
    // Whether a recorder found the buffer and claimed it.
    bool claimed() const;
    // Takes every complete record in the ring, and wakes the appends that wait for room; gives back
    // how many. One thread at a time.
    std::size_t drain();
    // Sleeps until an append waits for room, or for `nanoseconds` at most.
    void wait(std::int64_t nanoseconds);
    // Everything kept, in time order, after a last drain of the whole ring: call it once every
    // process that could write has ended.
    Recording read();

    std::size_t slots() const { return slots_; }
    // The shared memory as the program sees it, for a test to scribble on.
    void* memory() const { return map_; }
    std::size_t bytes() const { return bytes_; }

    static constexpr std::size_t default_slots = 262144;  // 32 MiB
    // POSIX_DEMOS_TRACE_RECORDS, or 4,194,304 (512 MiB of records).
    static std::size_t default_keep();

private:
    void take(const Record& record);
    std::size_t sweep(std::uint64_t from, std::uint64_t to);
    void progress(std::uint64_t looked);

    int fd_ = -1;
    void* map_ = nullptr;
    std::size_t bytes_ = 0;
    // Ours alone: nothing the program writes changes them.
    std::uint64_t slots_ = 0;
    std::uint64_t read_ = 0;  // the next append number to look for
    std::size_t keep_ = 0;
    std::uint64_t drained_ = 0, dropped_seen_ = 0, shown_ = 0;
    std::int64_t latest_ = 0;                  // the latest time of a record taken
    std::vector<Record> first_, latest_kept_;  // the start, and a ring of the latest
    std::size_t latest_at_ = 0;
    std::uint64_t middle_ = 0;  // records taken but not kept
    std::int64_t middle_from_ = 0;
    std::vector<Recording::Gap> gaps_;
    std::vector<Recording::Image> images_;
};

}  // namespace demo::trace
