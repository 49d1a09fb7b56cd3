// A traced run as facts, before any words: who ran (lanes), what each did (events), what each was
// doing for a while (spans: waits, holds a lock, sleeps, in a handler) and what made what happen
// (causes, each with the evidence for it). Built once from the records; the chart, the JSON, the SVG
// and the tour draw this model and none of them derives a fact of its own. Words are made when a
// view draws (words.hpp): the model holds numbers and indices, and the bytes a program printed once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "trace_records.hpp"

namespace demo::trace {

// Nanoseconds since the run started, as the program perceived them (the time scaling undone).
using Time = std::int64_t;

// An index that points nowhere.
constexpr std::uint32_t none = 0xffffffff;

// How the traced program ended, as its parent saw it.
struct End {
    bool killed = false;
    int value = 0;          // exit status or signal
    std::int64_t time = 0;  // CLOCK_MONOTONIC, nanoseconds
};

// A program image a process ran: the traced executable, or one a process exec'd.
struct Image {
    std::string path;  // as recorded: untrusted bytes, shown escaped
    std::uint64_t bias = 0;
};

// How a lane came to be.
enum class Birth : std::uint8_t {
    Traced,   // the program trace started
    Fork,     // a child process made by fork
    Vfork,    // by vfork
    Spawn,    // by posix_spawn
    Clone,    // by clone
    Process,  // a process whose making was not recorded
    Thread,   // a thread made by pthread_create
    Unknown,  // a thread whose creation was not recorded
};

// How a lane ended.
enum class Death : std::uint8_t {
    Running,     // still running when the run ended (ended with its process)
    Returned,    // the thread's start routine returned
    ThreadExit,  // pthread_exit
    Exited,      // its process exited (exit, _exit, a return from main)
    Killed,      // its process was ended by a signal
    Cancelled,   // the thread was cancelled
};

// One thread of one process, with a column of its own in the chart. A process's first thread is
// its process's lane; a thread ID the kernel hands out again later is a new lane.
struct Lane {
    pid_t pid = 0, tid = 0;
    Birth birth = Birth::Unknown;
    Death death = Death::Running;
    std::uint32_t number = 1;      // the thread's number in its process: 1 its first, 2 the next made...
    std::uint32_t process = 0;     // the lane of its process's first thread (itself for that one)
    std::uint32_t parent = none;   // the lane that made it (created the thread, forked the process)
    std::uint32_t routine = none;  // a thread's start routine (an index into Model::objects)
    std::uint32_t image = 0;       // its process's image when it started (an index into Model::images)
    std::uint32_t child = 0;       // a child process's number among the run's children (1, 2, ...)
    Time start = 0, end = 0;
    int status = 0;  // Exited: the status; Killed: the signal
};

// What an event is. Each carries its typed fields in Event (see there).
enum class What : std::uint8_t {
    Starts,          // a process starts (its first record)
    Runs,            // exec: the process runs another program (text: its path; image: the new one)
    Creates,         // pthread_create (other: the new lane; object: the routine; Failed: number = errno)
    Begins,          // a thread starts in its routine (object)
    Returns,         // a thread's routine returns
    ThreadExits,     // pthread_exit
    JoinWaits,       // pthread_join begins (other: the thread joined)
    Joins,           // pthread_join returns (other; Failed: number = errno)
    MutexWaits,      // object: the mutex, held (other: its holder, where known)
    Takes,           // object: a mutex, taken (Waited; Failed with number = errno; OwnerDied)
    Busy,            // trylock found it held
    Releases,        // object: the mutex
    CondWaits,       // object: the condition variable; object2: the mutex let go
    CondWoken,       // object, object2; Failed: number = errno (ETIMEDOUT)
    Signals,         // pthread_cond_signal
    Broadcasts,      // pthread_cond_broadcast
    SemInit,         // value: the semaphore's value; Failed
    SemWaits,        // value: its value (0: must wait)
    SemTakes,        // value: its value after; Waited
    SemFails,        // number: errno
    SemPosts,        // value: its value read just after (another thread may have taken the post by
                     // then); other: the lane seen to take it; Failed: number = errno
    Yields,          // sched_yield
    Sleeps,          // number: a Sleeper; value: nanoseconds asked for (-1: until a signal)
    Wakes,           // number: a Sleeper; value: what it gave back
    ReadWaits,       // number: fd
    Reads,           // number: fd; value: bytes (-1 error, 0 end); text: what was read
    Installs,        // number: signal; value: 0 default, 1 ignore, 2 a handler (object); extra: 1 sigaction
    Handles,         // a handler starts: number: signal; object; value: sender's pid; extra: si_code
    HandlerReturns,  // number: signal; value: 1 if it came again meanwhile
    HandlerLeaves,   // the handler was left without returning (siglongjmp); Inferred if not recorded
    Sends,           // kill: number: signal; value: target pid; other: target lane; Failed
    Raises,          // number: signal
    Alarm,           // value: seconds; extra: seconds the previous alarm had left
    Forks,           // number: a Birth (Fork, Vfork, Spawn, Clone); value: the child's pid; other: its lane
    WaitsChild,      // value: the pid waited for (-1 any); other: its lane
    Reaped,          // value: the pid (-1 none); extra: status word; number: errno; other: its lane
    Exits,           // number: status (-1: returned from main); value: 1 for _exit
    EndedBy,         // the process was ended by a signal (number), as its parent learned
    Ends,            // the run's end for the traced program: Failed no; number: status or signal (Killed)
    SetsPriority,    // number: which; value: who; extra: niceness; Failed
    GetsPriority,    // number: which; value: who; extra: niceness
    Nice,            // value: increment; extra: niceness after
    Prints,          // number: fd; text: one line without its newline; value: bytes left out (cut);
                     // Fails: nothing printed, extra: errno
    Cancelled,       // the thread was cancelled
};

// Event flags.
enum : std::uint8_t {
    Waits = 1,      // a take that came after a wait
    Fails = 2,      // the call gave back an error (number: errno, where the event has room)
    Handling = 4,   // happened inside a signal handler
    OwnerDied = 8,  // a robust mutex taken from an owner that died (EOWNERDEAD)
    Unended = 16,   // a print whose line had no newline yet when the thread did something else
};

// One thing a lane did, at one moment.
struct Event {
    Time at = 0;
    std::uint32_t lane = 0;
    What what = What::Starts;
    std::uint8_t flags = 0;
    std::uint16_t image = 0;  // the image whose names its objects have
    std::int32_t number = 0;
    std::uint32_t object = none;   // an index into Model::objects
    std::uint32_t object2 = none;  // a second one (a condition wait's mutex)
    std::uint32_t other = none;    // a lane it names (a thread joined, a child, a target, a holder)
    std::uint32_t cause = none;    // an index into Model::causes: what made it happen
    std::uint32_t span = none;     // the span it closed (a wait it ends, a lock it lets go)
    std::int64_t value = 0, extra = 0;
    std::uint32_t text = 0, length = 0;  // bytes in Model::text
};

// What a lane was doing for a while.
enum class Doing : std::uint8_t { Waits, Holds, Sleeps, Handler, Stopped };

struct Span {
    std::uint32_t lane = 0;
    Doing doing = Doing::Waits;
    std::uint32_t object = none;           // what is waited on or held (or the handler)
    std::uint32_t from = none, to = none;  // the events that opened and closed it (none: the run's end)
    Time start = 0, end = 0;
};

// Whether a cause was seen in the records, or is the likeliest of several (told as "probably").
enum class Evidence : std::uint8_t { Seen, Inferred };

enum class Because : std::uint8_t {
    Posted,     // a sem_post let a waiter take the semaphore
    Released,   // an unlock let a waiter take the mutex
    Signalled,  // a condition signal or broadcast woke a waiter
    Sent,       // a kill or raise, and the handler run it caused
    Made,       // a fork, spawn or pthread_create, and the new lane's start
    Ended,      // a thread's end, and the join that saw it; a process's end, and its parent's wait
    Killed,     // a kill, and the end of the process it killed
};

struct Cause {
    std::uint32_t from = none, to = none;  // events
    Because because = Because::Posted;
    Evidence evidence = Evidence::Seen;
};

// Where records were lost because the buffer was full.
struct Drop {
    Time from = 0, to = 0;
    std::uint64_t count = 0;
};

struct Model {
    std::string title;  // the command line, as given (shown escaped)
    double scale = 1;   // times are the program's: real ones multiplied by this
    pid_t pid = 0;      // the traced program
    Time end = 0;       // the run's end
    End ending;
    std::vector<Image> images;
    std::vector<std::string> objects;  // named where the image's symbols name them, else "0x..."
    std::vector<Lane> lanes;           // in the order they first appear
    std::vector<Event> events;         // in time order
    std::vector<Span> spans;           // in the order they closed
    std::vector<Cause> causes;
    std::vector<Drop> drops;
    std::uint64_t dropped = 0;
    std::string text;  // the bytes printed and read, each event's at its (text, length)

    std::string_view text_of(const Event& event) const { return {text.data() + event.text, event.length}; }
};

// The facts of a recorded run. Records are untrusted: every field is bounded before use, and
// nothing in them can make this fail.
Model build(const Recording& recording, const std::string& title, const End& end);

}  // namespace demo::trace
