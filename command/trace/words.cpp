// The model's facts in the chart's words.

#include "words.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <sys/wait.h>

#include "shown.hpp"

namespace demo::trace {

namespace {

// glibc's sigabbrev_np gives the name without its prefix, so 2 becomes "SIGINT"; a number outside
// 1 to 64, or one with no name, reads as "signal 0" style text instead.
std::string signal_word(int sig)
{
    const char* abbreviation = sig > 0 && sig < 65 ? sigabbrev_np(sig) : nullptr;
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(sig);
}

// glibc's strerrorname_np gives the symbolic name such as "ENOENT"; zero, negative numbers and
// numbers it does not know read as "error 0" and the like.
std::string error_word(int error)
{
    const char* name = error > 0 ? strerrorname_np(error) : nullptr;
    return name != nullptr ? name : "error " + std::to_string(error);
}

// A wait worth saying how long it took.
bool noticeable(std::int64_t nanoseconds)
{
    return nanoseconds >= 1000000;  // 1 ms
}

// An index past the object table reads as "something", so an event that names no object still
// makes a sentence.
std::string object(const Model& model, std::uint32_t index)
{
    return index < model.objects.size() ? shown(model.objects[index]) : "something";
}

// Keeps only what follows the last slash, so "/usr/bin/ls" gives "ls" and a path with no slash
// stays whole; the result is escaped like any other text from the program.
std::string base_name(std::string_view path)
{
    std::size_t slash = path.rfind('/');
    return shown(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Same wording as lane_brief, but an index outside the lane table (an unknown other lane) reads
// "someone" instead of being looked up.
std::string brief(const Model& model, std::uint32_t lane)
{
    return lane < model.lanes.size() ? lane_brief(model, lane) : "someone";
}

// How long the span the event closed lasted: " after 3 ms", or nothing.
std::string after(const Model& model, const Event& event, bool always = false)
{
    // An index past the span table means there is no span to measure, so nothing is added.
    if (event.span >= model.spans.size())
        return "";
    const Span& span = model.spans[event.span];
    std::int64_t took = span.end - span.start;
    // With always set even short waits are timed, so 400 µs gives " after 400 µs"; otherwise only
    // spans of at least 1 ms are mentioned.
    return always || noticeable(took) ? " after " + duration(took) : "";
}

const Cause* cause_of(const Model& model, const Event& event)
{
    return event.cause < model.causes.size() ? &model.causes[event.cause] : nullptr;
}

// ", posted by thread 2" for the cause of a take or a wake.
std::string credited(const Model& model, const Event& event)
{
    // Nothing is added when the event has no cause or the cause's source event is out of range;
    // otherwise the wording of told(Cause) follows a comma.
    const Cause* cause = cause_of(model, event);
    if (cause == nullptr || cause->from >= model.events.size())
        return "";
    return ", " + told(model, *cause);
}

// Prefers the lane's own name; with no lane, the traced program's pid reads "main" and any other
// pid "process 4711".
std::string who(const Model& model, pid_t pid, std::uint32_t lane)
{
    if (lane < model.lanes.size())
        return lane_brief(model, lane);
    if (pid == model.pid)
        return "main";
    return "process " + std::to_string(pid);
}

// Verb for a fork event's row; Birth values not listed, Fork among them, read "forks".
const char* made_word(Birth birth)
{
    switch (birth) {
    case Birth::Vfork:
        return "vforks";
    case Birth::Spawn:
        return "spawns";
    case Birth::Clone:
        return "clones";
    default:
        return "forks";
    }
}

std::string sender(const Model& model, const Event& event)
{
    // event.value holds the sender's pid, event.extra the siginfo code and event.other the
    // sender's lane, as the cases below read them.
    auto pid = static_cast<pid_t>(event.value);
    auto code = static_cast<int>(event.extra);
    std::string from = who(model, pid, event.other);
    // For SIGCHLD a positive code is one of the CLD_ codes and says what happened to the child; an
    // unknown one just names it, and a non-positive code falls through to the SI_ codes.
    if (event.number == SIGCHLD && code > 0) {
        switch (code) {
        case CLD_EXITED:
            return from + " exited";
        case CLD_KILLED:
        case CLD_DUMPED:
            return from + " was ended by a signal";
        case CLD_STOPPED:
            return from + " stopped";
        case CLD_CONTINUED:
            return from + " continued";
        default:
            return "from " + from;
        }
    }
    switch (code) {
    case SI_USER:
        return "sent by " + from;
    case SI_TKILL:
        return "raised by " + from;
    case SI_QUEUE:
        return "queued by " + from;
    case SI_TIMER:
        return "from a timer";
    // A kernel-sent SIGINT, SIGQUIT or SIGTSTP is worded as the matching terminal key and SIGALRM
    // as the alarm; any other kernel signal, or an unknown code, reads "from the kernel".
    case SI_KERNEL:
        if (event.number == SIGINT)
            return "from the terminal (Ctrl-C)";
        if (event.number == SIGQUIT)
            return "from the terminal (Ctrl-\\)";
        if (event.number == SIGTSTP)
            return "from the terminal (Ctrl-Z)";
        if (event.number == SIGALRM)
            return "from the alarm";
        return "from the kernel";
    default:
        return "from the kernel";
    }
}

std::string reaped(const Model& model, const Event& event)
{
    // A failed wait keeps its errno in event.number; otherwise event.extra is the wait status and
    // event.value the child's pid.
    if ((event.flags & Fails) != 0)
        return "wait fails: " + error_word(event.number);
    auto status = static_cast<int>(event.extra);
    std::string words = "learns that " + who(model, static_cast<pid_t>(event.value), event.other);
    // The W macros are tried in order and anything not exited, signalled or stopped reads as
    // continued; a status of 256 gives "exited with status 1".
    if (WIFEXITED(status))
        return words + " exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return words + " was ended by " + signal_word(WTERMSIG(status));
    if (WIFSTOPPED(status))
        return words + " stopped";
    return words + " continued";
}

std::string printed(const Model& model, const Event& event)
{
    // event.number is the file descriptor, 2 worded as stderr and anything else as stdout; a
    // failure keeps its errno in event.extra.
    if ((event.flags & Fails) != 0)
        return std::string("print to ") + (event.number == 2 ? "stderr" : "stdout") +
            " fails: " + error_word(static_cast<int>(event.extra));
    std::string words = event.number == 2 ? "prints to stderr: " : "prints: ";
    std::string_view text = model.text_of(event);
    // event.value counts bytes not kept in the model, so only an empty text with nothing dropped
    // is an empty line; a cut text ends in an ellipsis and that count.
    if (text.empty() && event.value == 0)
        return words + "(an empty line)";
    words += shown(text);
    if (event.value > 0)
        words += "… (+" + grouped(static_cast<unsigned long long>(event.value)) + " bytes not recorded)";
    return words;
}

}  // namespace

// Precision follows size so about three digits show: 2.21e9 ns gives "2.21 s", 12.5 s "12.5 s",
// 150 s "150 s", 3.5e8 ns "350 ms" and 12000 ns "12 µs".
std::string duration(std::int64_t nanoseconds)
{
    char text[32];
    double seconds = static_cast<double>(nanoseconds) / 1e9;
    if (seconds >= 100)
        std::snprintf(text, sizeof text, "%.0f s", seconds);
    else if (seconds >= 10)
        std::snprintf(text, sizeof text, "%.1f s", seconds);
    else if (seconds >= 1)
        std::snprintf(text, sizeof text, "%.2f s", seconds);
    else if (seconds >= 1e-3)
        std::snprintf(text, sizeof text, "%.0f ms", seconds * 1e3);
    else
        std::snprintf(text, sizeof text, "%.0f µs", seconds * 1e6);
    return text;
}

// Rounds to the nearest millisecond and clamps negatives to zero; adding 1000 and dropping the
// leading digit pads the fraction to three places. 1234567890 ns gives 1235 ms, fraction "1235"
// becomes "235", so "1.235"; 5 ms gives "0.005".
std::string seconds(std::int64_t nanoseconds)
{
    // Whole numbers, not printf: a long run's picture has a time on every row.
    std::int64_t milliseconds = (std::max<std::int64_t>(0, nanoseconds) + 500000) / 1000000;
    std::string fraction = std::to_string(1000 + milliseconds % 1000);
    return std::to_string(milliseconds / 1000) + "." + fraction.substr(1);
}

std::string lane_brief(const Model& model, std::uint32_t index)
{
    // The index must be below model.lanes.size(); unlike brief() it is not checked here.
    const Lane& lane = model.lanes[index];
    bool child = lane.pid != model.pid;
    std::string process = child ? "child " + std::to_string(lane.pid) : "";
    // A lane whose tid equals its pid is a process's first thread, named by its process alone when
    // its number is 0 or 1; other lanes use their thread number, or their tid when the number is
    // 0.
    if (lane.pid == lane.tid && lane.number <= 1)
        return child ? process : "main";
    std::string thread =
        lane.number > 0 ? "thread " + std::to_string(lane.number) : "thread " + std::to_string(lane.tid);
    return child ? process + " " + thread : thread;
}

// Adds the start routine when the lane names one; otherwise a child process's first thread gets
// the base name of its image, skipping image 0 and out-of-range indexes, as in "child 4711 (ls)".
std::string lane_name(const Model& model, std::uint32_t index)
{
    const Lane& lane = model.lanes[index];
    std::string name = lane_brief(model, index);
    if (lane.routine < model.objects.size())
        return name + " (" + shown(model.objects[lane.routine]) + ")";
    if (lane.pid == lane.tid && lane.pid != model.pid && lane.image > 0 && lane.image < model.images.size())
        return name + " (" + base_name(model.images[lane.image].path) + ")";
    return name;
}

// Blocking calls are Wait, and calls that end a wait or let another go on are Go unless they
// failed, which makes them Note. Any What not listed, such as Busy, Releases or Yields, stays
// Plain.
Tone tone_of(const Event& event)
{
    switch (event.what) {
    case What::JoinWaits:
    case What::MutexWaits:
    case What::CondWaits:
    case What::SemWaits:
    case What::Sleeps:
    case What::ReadWaits:
    case What::WaitsChild:
        return Tone::Wait;
    case What::Joins:
    case What::CondWoken:
    case What::Signals:
    case What::Broadcasts:
    case What::SemPosts:
    case What::Wakes:
    case What::Reads:
    case What::Reaped:
        return (event.flags & Fails) != 0 ? Tone::Note : Tone::Go;
    case What::Takes:
    case What::SemTakes:
        // A lock or semaphore taken without waiting stays Plain so uncontended takes don't stand
        // out; only a take that waited is Go.
        return (event.flags & Fails) != 0 ? Tone::Note : (event.flags & Waits) != 0 ? Tone::Go : Tone::Plain;
    case What::SemFails:
        return Tone::Note;
    case What::Installs:
    case What::Handles:
    case What::HandlerReturns:
    case What::HandlerLeaves:
    case What::Sends:
    case What::Raises:
    case What::Alarm:
        return Tone::Signal;
    case What::Starts:
    case What::Runs:
    case What::Creates:
    case What::Begins:
    case What::Returns:
    case What::ThreadExits:
    case What::Cancelled:
    case What::Forks:
    case What::Exits:
    case What::EndedBy:
    case What::Ends:
        return (event.flags & Fails) != 0 ? Tone::Note : Tone::Process;
    case What::Prints:
        return Tone::Print;
    default:
        return Tone::Plain;
    }
}

std::string told(const Model& model, const Event& event)
{
    // Each case reads the Event fields its own way: number is often an errno, signal, fd or code,
    // value a pid, count or time, extra a second number, other a related lane, object and object2
    // indexes into the names. Starts, Exits, SetsPriority and GetsPriority index the lane table
    // with event.lane unchecked.
    std::string obj = object(model, event.object);
    bool failed = (event.flags & Fails) != 0;
    switch (event.what) {
    case What::Starts: {
        const Lane& lane = model.lanes[event.lane];
        // A traced lane names its image, falling back to image 0 when the index is out of range; a
        // lane with a known parent says how that parent made it.
        if (lane.birth == Birth::Traced)
            return "starts " +
                base_name(model.images[lane.image < model.images.size() ? lane.image : 0].path);
        if (lane.parent < model.lanes.size()) {
            const char* how = lane.birth == Birth::Vfork ? "vforked"
                : lane.birth == Birth::Spawn             ? "spawned"
                : lane.birth == Birth::Clone             ? "cloned"
                                                         : "forked";
            return std::string("starts, ") + how + " by " + lane_brief(model, lane.parent);
        }
        return "starts";
    }
    case What::Runs:
        return failed ? "exec of " + base_name(model.text_of(event)) + " fails: " + error_word(event.number)
                      : "runs " + base_name(model.text_of(event));
    case What::Creates: {
        if (failed)
            return "pthread_create fails: " + error_word(event.number);
        // When the new thread's lane is unknown it is named by the number in event.extra.
        std::string whom = event.other < model.lanes.size() ? lane_brief(model, event.other)
                                                            : "thread " + std::to_string(event.extra);
        return "creates " + whom + " to run " + obj;
    }
    case What::Begins:
        return "starts in " + obj;
    case What::Returns:
        return "returns from " + obj + ": thread ends";
    case What::ThreadExits:
        return "ends its own thread (pthread_exit)";
    case What::Cancelled:
        return "is cancelled: thread ends";
    case What::JoinWaits:
        return "waits to join " +
            (event.other < model.lanes.size() ? brief(model, event.other)
                    : event.extra > 0         ? "thread " + std::to_string(event.extra)
                                              : "a thread");
    case What::Joins: {
        std::string whom = event.other < model.lanes.size() ? brief(model, event.other) : "a thread";
        if (failed)
            return "join of " + whom + " fails: " + error_word(event.number);
        return "joins " + whom + after(model, event);
    }
    case What::MutexWaits:
        // event.other, when it is a valid lane, is the thread holding the mutex.
        return "waits on " + obj +
            (event.other < model.lanes.size() ? " (" + brief(model, event.other) + " holds it)" : "");
    case What::Takes: {
        if (failed) {
            std::string why = error_word(event.number);
            // EDEADLK on a lock means the caller already holds it, which the wording spells out
            // after the error name.
            if (event.number == EDEADLK)
                why += ", it already holds it";
            return "fails to take " + obj + ": " + why;
        }
        std::string words = "takes " + obj + after(model, event) + credited(model, event);
        // The OwnerDied flag marks a robust mutex whose previous owner ended while holding it.
        if ((event.flags & OwnerDied) != 0)
            words += " from an owner that died (EOWNERDEAD)";
        return words;
    }
    case What::Busy:
        return "finds " + obj + " held (trylock)";
    case What::Releases:
        return failed ? "fails to release " + obj + ": " + error_word(event.number) : "releases " + obj;
    case What::CondWaits:
        return "waits on " + obj + ", letting go of " + object(model, event.object2);
    case What::CondWoken: {
        // Whether the wait succeeded or failed, the mutex is held again afterwards, so the same
        // suffix ends both wordings.
        std::string mutex = "; holds " + object(model, event.object2) + " again";
        if (failed)
            return "stops waiting on " + obj + after(model, event) + ": " + error_word(event.number) + mutex;
        std::string words = "woken on " + obj + after(model, event);
        // The cause names the thread that woke this one, "probably" when inferred, and its source
        // event's kind picks broadcast or signal.
        if (const Cause* cause = cause_of(model, event);
            cause != nullptr && cause->from < model.events.size())
            words += std::string(cause->evidence == Evidence::Inferred ? " probably" : "") + " by " +
                brief(model, model.events[cause->from].lane) + "'s " +
                (model.events[cause->from].what == What::Broadcasts ? "broadcast" : "signal");
        return words + mutex;
    }
    case What::Signals:
    case What::Broadcasts:
        return (event.what == What::Broadcasts ? "broadcasts on " : "signals ") + obj +
            (event.value <= 0 ? ": nobody waits" : "");
    case What::SemInit:
        return failed ? "sem_init of " + obj + " fails"
                      : "sets up " + obj + " = " + std::to_string(event.value);
    case What::SemWaits:
        return "waits on " + obj + " (" + std::to_string(event.value) + ")";
    case What::SemTakes:
        // Without the Waits flag the take was immediate and the count after it is shown; a take
        // that waited always gives its wait time, even under 1 ms, and who posted.
        if ((event.flags & Waits) == 0)
            return "takes " + obj + " (now " + std::to_string(event.value) + ")";
        return "takes " + obj + after(model, event, true) + credited(model, event);
    case What::SemFails:
        return "stops waiting on " + obj + ": " + error_word(event.number);
    case What::SemPosts: {
        if (failed)
            return "sem_post of " + obj + " fails: " + error_word(event.number);
        // The value is read a moment after the post, and a waiter may have taken the post by then:
        // a value below 1 is not the post's own result, and is left out.
        std::string words = "posts " + obj;
        if (event.value >= 1)
            words += " (now " + std::to_string(event.value) + ")";
        if (event.other < model.lanes.size())
            words += ", taken by " + brief(model, event.other);
        return words;
    }
    case What::Yields:
        return "yields the processor";
    case What::Sleeps: {
        // event.number indexes this table of blocking calls; anything outside 0 to 5 reads as
        // sleep. A negative value means no length, as for pause or sigsuspend.
        static const char* const calls[] = {
            "sleep", "usleep", "nanosleep", "clock_nanosleep", "pause", "sigsuspend"};
        std::string call = event.number >= 0 && event.number < 6 ? calls[event.number] : "sleep";
        return event.value < 0 ? "waits for a signal (" + call + ")"
                               : "sleeps " + duration(event.value) + " (" + call + ")";
    }
    case What::Wakes: {
        std::string words = "wakes" + after(model, event, true);
        // For the Sleep code event.value is the whole seconds left; for other calls any nonzero
        // value means a signal cut the sleep short.
        if (event.number == Sleep && event.value > 0)
            words += ", cut short: " + std::to_string(event.value) + " s left";
        else if (event.number != Sleep && event.value != 0)
            words += ", cut short by a signal";
        return words;
    }
    case What::ReadWaits:
        // fd 0 is the standard input; any other fd is named by number.
        return event.number == 0 ? "waits for input" : "reads fd " + std::to_string(event.number);
    case What::Reads: {
        std::string_view got = model.text_of(event);
        // event.value is the byte count: negative is a failure with its errno in event.extra, zero
        // is end of input, and a lone newline reads as Enter.
        std::string words = event.value < 0 ? "read fails: " + error_word(static_cast<int>(event.extra))
            : event.value == 0              ? "reads end of input"
            : got == "\n"                   ? "reads Enter"
                                            : "reads \"" + shown(got) + "\"";
        return words + after(model, event);
    }
    case What::Installs: {
        std::string sig = signal_word(event.number);
        std::string how = event.extra == 1 ? " (sigaction)" : " (signal)";
        // value 0 and 1 read as the default action and ignoring; anything else is a handler named
        // by the object, and event.extra 1 marks sigaction rather than signal().
        return event.value == 0 ? "sets " + sig + " to its default action"
            : event.value == 1  ? "ignores " + sig
                                : "installs " + obj + " for " + sig + how;
    }
    case What::Handles:
        return "in " + signal_word(event.number) + " handler " + obj + ", " + sender(model, event);
    case What::HandlerReturns:
        // A value of 1 means the same signal arrived while the handler ran and was held pending
        // until it returned.
        if (event.value == 1)
            return obj + " returns; " + signal_word(event.number) +
                " came again during this run: held pending, runs next";
        return obj + " returns";
    case What::HandlerLeaves:
        // extra 1 means the handler was seen left without its return, not a siglongjmp seen
        // directly.
        return event.extra == 1
            ? "is out of " + signal_word(event.number) + " handler " + obj +
                " without its return (probably siglongjmp)"
            : "leaves " + signal_word(event.number) + " handler " + obj + " by siglongjmp";
    case What::Sends: {
        auto target = static_cast<pid_t>(event.value);
        // Follows kill()'s target rules: 0 is the sender's own process group, -1 every process it
        // may signal, another negative number a group, a positive one a process; a failure keeps
        // its errno in event.extra.
        std::string whom = target == 0 ? "its process group"
            : target == -1             ? "every process it may"
            : target < 0               ? "process group " + std::to_string(-target)
                                       : who(model, target, event.other);
        return "sends " + signal_word(event.number) + " to " + whom +
            (failed ? ": fails, " + error_word(static_cast<int>(event.extra)) : "");
    }
    case What::Raises:
        return "raises " + signal_word(event.number);
    case What::Alarm: {
        std::string words = event.value == 0 ? "cancels its alarm"
                                             : "sets an alarm for " + std::to_string(event.value) + " s";
        // event.extra is what the replaced alarm had left, as alarm() returns it.
        if (event.extra > 0)
            words += ", replacing one with " + std::to_string(event.extra) + " s left";
        return words;
    }
    case What::Forks: {
        // The birth kind is in event.number; a failure drops the verb's final s, so "forks" gives
        // "fork fails: EAGAIN", and a positive value is the child's pid.
        auto birth = static_cast<Birth>(event.number);
        std::string how = made_word(birth);
        if (failed)
            return how.substr(0, how.size() - 1) + " fails: " + error_word(static_cast<int>(event.extra));
        if (event.value > 0)
            return how + " " + who(model, static_cast<pid_t>(event.value), event.other);
        return how;
    }
    case What::WaitsChild:
        return event.value > 0 ? "waits for " + who(model, static_cast<pid_t>(event.value), event.other)
                               : "waits for a child";
    case What::Reaped:
        return reaped(model, event);
    case What::Exits: {
        // A negative event.number marks an end not made by an explicit exit call; the status from
        // model.ending is added only for the traced process itself, and only when it was not
        // killed. Otherwise number is the status passed and value 1 marks _exit.
        if (event.number < 0) {
            // From a return in main or the end of the last thread: the C library's exit either way.
            std::string words = "the process ends";
            if (model.lanes[event.lane].pid == model.pid && !model.ending.killed)
                words += ": status " + std::to_string(model.ending.value);
            return words;
        }
        return std::string(event.value == 1 ? "_exit(" : "exit(") + std::to_string(event.number) + ")";
    }
    case What::EndedBy:
        return "ended by " + signal_word(event.number);
    case What::Ends:
        return "ends: status " + std::to_string(event.number);
    case What::SetsPriority: {
        auto whom = static_cast<pid_t>(event.value);
        // A target of 0 or the lane's own pid means the process itself; event.extra holds the
        // niceness.
        std::string words = whom == 0 || whom == model.lanes[event.lane].pid
            ? "sets its niceness to " + std::to_string(event.extra)
            : "sets the niceness of " + who(model, whom, none) + " to " + std::to_string(event.extra);
        return words + (failed ? ": fails" : "");
    }
    case What::GetsPriority: {
        auto whom = static_cast<pid_t>(event.value);
        return (whom == 0 || whom == model.lanes[event.lane].pid
                       ? "reads its niceness: "
                       : "reads the niceness of " + who(model, whom, none) + ": ") +
            std::to_string(event.extra);
    }
    case What::Nice:
        return "nice(" + std::to_string(event.value) + "): niceness now " + std::to_string(event.extra);
    case What::Prints:
        return printed(model, event);
    }
    // Any What the switch does not list reads as an empty string.
    return "";
}

std::string told(const Model& model, const Span& span)
{
    // The opening event refines the wording when its index is valid: a wait opened by a join, a
    // read or a wait for a child says so instead of naming an object, and a sleep takes its length
    // from the opener's value, negative meaning a wait for a signal.
    const Event* opened = span.from < model.events.size() ? &model.events[span.from] : nullptr;
    std::string obj = object(model, span.object);
    switch (span.doing) {
    case Doing::Waits:
        if (opened != nullptr) {
            switch (opened->what) {
            case What::JoinWaits:
                return "joins " + brief(model, opened->other);
            case What::ReadWaits:
                return "waits for input";
            case What::WaitsChild:
                return "waits for a child";
            default:
                break;
            }
        }
        return "waits on " + obj;
    case Doing::Holds:
        return "holds " + obj;
    case Doing::Sleeps:
        return opened != nullptr && opened->value >= 0 ? "sleeps " + duration(opened->value)
                                                       : "waits for a signal";
    case Doing::Handler:
        // With no opening event the signal number is 0, so the row reads "signal 0".
        return "in " + signal_word(opened != nullptr ? opened->number : 0) + " handler " + obj;
    case Doing::Stopped:
        return "stopped";
    }
    return "";
}

const char* doing_name(Doing doing)
{
    // Indexed by Doing's numeric value, so this order must follow the enum's; anything past the
    // end reads "waits".
    static const char* const names[] = {"waits", "holds", "sleeps", "handler", "stopped"};
    auto index = static_cast<std::size_t>(doing);
    return index < std::size(names) ? names[index] : "waits";
}

std::string told(const Model& model, const Cause& cause)
{
    // Both event indexes must be valid or the cause says nothing at all.
    if (cause.from >= model.events.size() || cause.to >= model.events.size())
        return "";
    const Event& from = model.events[cause.from];
    const Event& to = model.events[cause.to];
    // A source on the same lane flagged Handling ran in a signal handler, so it is credited to
    // that handler rather than to the thread naming itself.
    std::string whom =
        from.lane == to.lane && from.flags & Handling ? "a handler on this thread" : brief(model, from.lane);
    std::string words;
    switch (cause.because) {
    case Because::Posted:
        words = "posted by " + whom;
        break;
    case Because::Released:
        words = "released by " + whom;
        break;
    case Because::Signalled:
        words = "signalled by " + whom;
        break;
    case Because::Sent:
        words = "sent by " + whom;
        break;
    case Because::Made:
        // Made says "created" when the source was pthread_create and "made" for any other source,
        // such as a fork.
        words = std::string(from.what == What::Creates ? "created" : "made") + " by " + whom;
        break;
    case Because::Ended:
        words = "ended: " + whom;
        break;
    case Because::Killed:
        words = "killed by " + whom;
        break;
    }
    return cause.evidence == Evidence::Inferred ? "probably " + words : words;
}

}  // namespace demo::trace
