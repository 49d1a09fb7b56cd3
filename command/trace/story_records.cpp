// Each record of a traced run told in words: the rows it adds, the slices it opens and closes, and
// the links from what caused it.

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>

#include <sys/wait.h>

#include "shown.hpp"
#include "teller.hpp"

namespace demo::trace::telling {

// Turns one record into rows, spans and links. The maps filled here (forks_, creations_,
// releases_, signals_, posts_, kills_, targets_, ends_, holders_, waiting_) keep row indices or
// lanes, keyed mostly by pid and object, so that a later record can find its cause. A cause is
// therefore found only when its record was taken earlier.
void Teller::take(const Record& record)
{
    std::int64_t t = at(record.time);
    std::size_t l = record.call == Call::ThreadStart
        ? lane(record.pid, record.tid, thread_name(record.pid, record.extra))
        : lane(record.pid, record.tid);
    LaneState& state = states_[l];
    // first is negative for a lane with no time yet, so the lane's first record sets it; last only
    // grows, even if a record comes with an earlier time.
    if (state.first < 0)
        state.first = t;
    state.last = std::max(state.last, t);
    std::string object = object_name(record.object);
    pid_t pid = record.pid;
    // Every record but a Print calls flush_lane first, so whatever it holds for the lane is told
    // before this record's rows.
    if (record.call != Call::Print)
        flush_lane(l);
    switch (record.call) {
    case Call::ProcessStart:
        // A value of 0 marks the recorded program itself. Its name is the executable's path after
        // the last '/', or the whole path when there is none: rfind gives npos, and npos + 1 wraps
        // to 0.
        if (record.value == 0) {
            std::string name = recording_.exe.substr(recording_.exe.rfind('/') + 1);
            row(l, t, "starts " + shown(name), Tone::Process);
        } else {
            // Otherwise value is the parent's pid, and the link comes from the parent's latest
            // fork row, when forks_ has one.
            std::size_t start =
                row(l, t, "starts, forked by " + who(static_cast<pid_t>(record.value)), Tone::Process);
            auto fork = forks_.find(static_cast<pid_t>(record.value));
            link(fork != forks_.end() ? std::optional(fork->second) : std::nullopt, start);
        }
        break;
    case Call::ThreadCreate: {
        if ((record.flags & Failed) != 0) {
            row(l, t, "pthread_create fails: " + error_word(record.number), Tone::Note);
            break;
        }
        // threads_ counts the creates in each process, and the first thread created is numbered 2:
        // the count 0 becomes 1, and 1 + 1 gives "thread 2". In a process other than the recorded
        // one, the words become "child 4711 thread 2".
        std::string brief = "thread " + std::to_string(++threads_[pid] + 1);
        if (pid != recording_.pid)
            brief = "child " + std::to_string(pid) + " " + brief;
        // names_ and creations_ are keyed by the record's extra, which ThreadStart looks up with
        // its own extra to link creation to start. handles_ is keyed by the handle in value.
        names_[{pid, record.extra}] = {brief + " (" + object + ")", brief};
        handles_[{pid, static_cast<std::uint64_t>(record.value)}] = brief;
        creations_[{pid, record.extra}] = row(l, t, "creates " + brief + " to run " + object, Tone::Process);
        break;
    }
    case Call::ThreadStart: {
        // pthreads_ maps the thread's handle to this lane, so that a JoinEnd with the same handle
        // can reach the thread's end row through ends_.
        pthreads_[{pid, static_cast<std::uint64_t>(record.value)}] = l;
        std::size_t start = row(l, t, "starts in " + object, Tone::Process);
        auto creation = creations_.find({pid, record.extra});
        link(creation != creations_.end() ? std::optional(creation->second) : std::nullopt, start);
        break;
    }
    case Call::ThreadEnd:
        // ends_ keeps the row each lane's thread ended on, for JoinEnd's link; pthread_exit counts
        // the same as a return.
        ends_[l] = row(l, t, "returns from " + object + ": thread ends", Tone::Process);
        break;
    case Call::ThreadExit:
        ends_[l] = row(l, t, "ends its own thread (pthread_exit)", Tone::Process);
        break;
    case Call::JoinBegin: {
        std::string target = thread_of(pid, record.value);
        row(l, t, "waits to join " + target, Tone::Wait);
        // This Waits span has no object, and JoinEnd closes it the same way.
        open(l, t, Slice::Waits, "joins " + target);
        break;
    }
    case Call::JoinEnd: {
        std::string target = thread_of(pid, record.value);
        std::optional<std::int64_t> from = close(l, t, Slice::Waits);
        // A wait's length is added only when noticeable() accepts it; otherwise the row reads just
        // "joins thread 2".
        std::string after = from && noticeable(t - *from) ? " after " + duration(t - *from) : "";
        std::size_t joined = row(l, t, "joins " + target + after, Tone::Go);
        auto found = pthreads_.find({pid, static_cast<std::uint64_t>(record.value)});
        // The link needs both the joined thread's start (pthreads_) and its end row (ends_).
        // contains() comes before operator[] so that a missing lane is never inserted.
        if (found != pthreads_.end() && ends_.contains(found->second))
            link(ends_[found->second], joined);
        break;
    }
    case Call::MutexWait: {
        auto holder = holders_.find({pid, record.object});
        // holders_ has an entry only while some lane has taken the mutex and not let it go.
        std::string held =
            holder != holders_.end() ? " (" + story_.lanes[holder->second].brief + " holds it)" : "";
        row(l, t, "waits on " + object + held, Tone::Wait);
        open(l, t, Slice::Waits, "waits on " + object, record.object);
        break;
    }
    case Call::MutexTake: {
        std::string words = "takes " + object;
        std::optional<std::size_t> cause;
        // Only a take flagged Waited closes a Waits span on this object and looks for a cause. The
        // cause is the latest release of the mutex in this process, and only when it came from
        // another lane; a release by the taker itself gets no link.
        if ((record.flags & Waited) != 0) {
            std::optional<std::int64_t> from = close(l, t, Slice::Waits, record.object);
            if (from && noticeable(t - *from))
                words += " after " + duration(t - *from);
            auto release = releases_.find({pid, record.object});
            if (release != releases_.end() && story_.rows[release->second].lane != l) {
                cause = release->second;
                words += ", released by " + story_.lanes[story_.rows[release->second].lane].brief;
            }
        }
        std::size_t taken = row(l, t, words, (record.flags & Waited) != 0 ? Tone::Go : Tone::Plain);
        link(cause, taken);
        // The taker becomes the holder, and a Holds span opens that MutexRelease or CondWait
        // closes for this object.
        holders_[{pid, record.object}] = l;
        open(l, t, Slice::Holds, "holds " + object, record.object);
        break;
    }
    case Call::MutexBusy:
        row(l, t, "finds " + object + " held (trylock)", Tone::Plain);
        break;
    case Call::MutexRelease:
        // The release row is kept as the cause for the next waiting take of this mutex.
        releases_[{pid, record.object}] = row(l, t, "releases " + object, Tone::Plain);
        holders_.erase({pid, record.object});
        close(l, t, Slice::Holds, record.object);
        break;
    case Call::CondWait: {
        // extra is the mutex the wait gives up, so its holder entry and Holds span end. waiting_
        // counts the waiters on the condition for CondSignal's words.
        auto mutex = static_cast<std::uint64_t>(record.extra);
        row(l, t, "waits on " + object + ", letting go of " + object_name(mutex), Tone::Wait);
        holders_.erase({pid, mutex});
        close(l, t, Slice::Holds, mutex);
        open(l, t, Slice::Waits, "waits on " + object, record.object);
        waiting_[{pid, record.object}] += 1;
        break;
    }
    case Call::CondWoken: {
        auto mutex = static_cast<std::uint64_t>(record.extra);
        std::optional<std::int64_t> from = close(l, t, Slice::Waits, record.object);
        std::string words = "woken on " + object;
        if (from && noticeable(t - *from))
            words += " after " + duration(t - *from);
        // The cause is the latest signal or broadcast on this condition in the process, and only
        // if it came from another lane.
        auto signal = signals_.find({pid, record.object});
        std::optional<std::size_t> cause;
        if (signal != signals_.end() && story_.rows[signal->second].lane != l) {
            cause = signal->second;
            words += " by " + story_.lanes[story_.rows[signal->second].lane].brief + "'s signal";
        }
        words += "; holds " + object_name(mutex) + " again";
        link(cause, row(l, t, words, Tone::Go));
        waiting_[{pid, record.object}] -= 1;
        // Waking takes the mutex back, so the holder and a Holds span are restored just as in
        // MutexTake.
        holders_[{pid, mutex}] = l;
        open(l, t, Slice::Holds, "holds " + object_name(mutex), mutex);
        break;
    }
    case Call::CondSignal:
    case Call::CondBroadcast: {
        bool broadcast = record.call == Call::CondBroadcast;
        std::string words = (broadcast ? "broadcasts on " : "signals ") + object;
        // A count of zero or less adds "nobody waits"; a condition never waited on also counts as
        // 0, since operator[] inserts it. The row is kept as the cause for the next wake on the
        // condition.
        if (waiting_[{pid, record.object}] <= 0)
            words += ": nobody waits";
        signals_[{pid, record.object}] = row(l, t, words, Tone::Go);
        break;
    }
    case Call::SemInit:
        row(l, t,
            (record.flags & Failed) != 0 ? "sem_init of " + object + " fails"
                                         : "sets up " + object + " = " + std::to_string(record.value),
            Tone::Plain);
        break;
    case Call::SemWait:
        row(l, t, "waits on " + object + " (" + std::to_string(record.value) + ")", Tone::Wait);
        open(l, t, Slice::Waits, "waits on " + object, record.object);
        break;
    case Call::SemTake: {
        std::string words = "takes " + object;
        std::optional<std::size_t> cause;
        if ((record.flags & Waited) != 0) {
            std::optional<std::int64_t> from = close(l, t, Slice::Waits, record.object);
            // Unlike the other waits, any measured semaphore wait gets its length, without
            // noticeable().
            if (from)
                words += " after " + duration(t - *from);
            auto post = posts_.find({pid, record.object});
            // A post counts as the cause only if it came at or after the wait began. One from the
            // waiter's own lane is worded as coming from a handler on this thread.
            if (post != posts_.end() && from && story_.rows[post->second].at >= *from) {
                cause = post->second;
                std::size_t poster = story_.rows[post->second].lane;
                words += poster == l ? ", posted by a handler on this thread"
                                     : ", posted by " + story_.lanes[poster].brief;
            }
        } else {
            // A take that never waited reports the count carried in value.
            words += " (now " + std::to_string(record.value) + ")";
        }
        link(cause, row(l, t, words, (record.flags & Waited) != 0 ? Tone::Go : Tone::Plain));
        break;
    }
    case Call::SemFail:
        // A failed wait still closes its Waits span, so the bar ends where the wait stopped.
        close(l, t, Slice::Waits, record.object);
        row(l, t, "stops waiting on " + object + ": " + error_word(record.number), Tone::Note);
        break;
    case Call::SemPost:
        // The post row is kept as the cause for the next waiting take of this semaphore.
        posts_[{pid, record.object}] =
            row(l, t, "posts " + object + " (now " + std::to_string(record.value) + ")", Tone::Go);
        break;
    case Call::Yield:
        row(l, t, "yields the processor", Tone::Plain);
        break;
    case Call::SleepBegin: {
        static const char* const calls[] = {
            "sleep", "usleep", "nanosleep", "clock_nanosleep", "pause", "sigsuspend"};
        // number picks the call's name, and anything outside 0 to 5 reads "sleep". A negative
        // value has no set length and is worded as waiting for a signal.
        std::string call = record.number >= 0 && record.number < 6 ? calls[record.number] : "sleep";
        std::string words = record.value < 0 ? "waits for a signal (" + call + ")"
                                             : "sleeps " + duration(record.value) + " (" + call + ")";
        row(l, t, words, Tone::Wait);
        open(l, t, Slice::Sleeps,
            record.value < 0 ? "waits for a signal" : "sleeps " + duration(record.value));
        break;
    }
    case Call::SleepEnd: {
        std::optional<std::int64_t> from = close(l, t, Slice::Sleeps);
        std::string words = "wakes";
        if (from)
            words += " after " + duration(t - *from);
        // For Sleep, value is the seconds left, so 3 adds "cut short: 3 s left". For the other
        // calls, any nonzero value only says a signal cut the sleep short.
        if (record.number == Sleep && record.value > 0)
            words += ", cut short: " + std::to_string(record.value) + " s left";
        else if (record.number != Sleep && record.value != 0)
            words += ", cut short by a signal";
        row(l, t, words, Tone::Go);
        break;
    }
    case Call::ReadBegin:
        // number is the descriptor, and descriptor 0 is worded as plain input.
        row(l, t, record.number == 0 ? "waits for input" : "reads fd " + std::to_string(record.number),
            Tone::Wait);
        open(l, t, Slice::Waits, "waits for input");
        break;
    case Call::ReadEnd: {
        std::optional<std::int64_t> from = close(l, t, Slice::Waits);
        // The bytes shown never exceed the record's text buffer, even if length says more. A lone
        // newline reads as Enter; a negative value is a failure and 0 is end of input.
        std::string_view got(record.text, std::min<std::size_t>(record.length, sizeof record.text));
        std::string words = record.value < 0 ? "read fails"
            : record.value == 0              ? "reads end of input"
            : got == "\n"                    ? "reads Enter"
                                             : "reads \"" + shown(got) + "\"";
        if (from && noticeable(t - *from))
            words += " after " + duration(t - *from);
        row(l, t, words, Tone::Go);
        break;
    }
    case Call::Install: {
        std::string sig = signal_word(record.number);
        std::string how = record.value == 1 ? " (sigaction)" : " (signal)";
        // object 0 means the default action and 1 means ignored; any other object is a handler,
        // with value 1 meaning sigaction.
        std::string words = record.object == 0 ? "sets " + sig + " to its default action"
            : record.object == 1               ? "ignores " + sig
                                               : "installs " + object + " for " + sig + how;
        row(l, t, words, Tone::Signal);
        break;
    }
    case Call::HandlerStart: {
        std::string sig = signal_word(record.number);
        std::size_t run = row(
            l, t, "in " + sig + " handler " + object + ", " + sender(record.number, record), Tone::Signal);
        open(l, t, Slice::Handler, "in " + sig + " handler " + object);
        // Only a signal with SI_USER in extra is linked. Its value is then the sender's pid, which
        // is looked up with the signal number in kills_.
        if (static_cast<int>(record.extra) == SI_USER) {
            auto kill = kills_.find({static_cast<pid_t>(record.value), record.number});
            if (kill != kills_.end())
                link(kill->second, run);
        }
        break;
    }
    case Call::HandlerEnd: {
        std::string sig = signal_word(record.number);
        // A value of 1 says the signal arrived again during this run, and that row comes before
        // the Handler span closes.
        if (record.value == 1)
            row(l, t, sig + " came again during this run: held pending, runs next", Tone::Signal);
        close(l, t, Slice::Handler);
        row(l, t, object + " returns", Tone::Signal);
        break;
    }
    case Call::Kill: {
        auto target = static_cast<pid_t>(record.value);
        // The target follows kill()'s rules: 0 is the caller's own group, -1 every process it may
        // signal, and any other negative a group, so -42 reads "process group 42".
        std::string whom = target == 0 ? "its process group"
            : target == -1             ? "every process it may"
            : target < 0               ? "process group " + std::to_string(-target)
                                       : who(target);
        std::string words = "sends " + signal_word(record.number) + " to " + whom;
        // A nonzero extra marks a failed call. The row is kept twice: in kills_ by sender and
        // signal for a handler's link, and in targets_ by target for waited()'s link.
        if (record.extra != 0)
            words += ": fails";
        kills_[{pid, record.number}] = row(l, t, words, Tone::Signal);
        targets_[target] = kills_[{pid, record.number}];
        break;
    }
    case Call::Raise:
        // Raise fills kills_ under the same key as Kill, so HandlerStart's lookup treats the two
        // alike.
        kills_[{pid, record.number}] = row(l, t, "raises " + signal_word(record.number), Tone::Signal);
        break;
    case Call::Alarm: {
        std::string words = record.value == 0 ? "cancels its alarm"
                                              : "sets an alarm for " + std::to_string(record.value) + " s";
        // extra is the time left on a replaced alarm, so 2 adds "replacing one with 2 s left".
        if (record.extra > 0)
            words += ", replacing one with " + std::to_string(record.extra) + " s left";
        row(l, t, words, Tone::Signal);
        break;
    }
    case Call::ForkBegin:
        // forks_ keeps each process's latest fork row, which ForkEnd rewords and a child's
        // ProcessStart links from.
        forks_[pid] = row(l, t, "forks", Tone::Process);
        break;
    case Call::ForkEnd:
        // Said where the fork began, which is before the child's first step.
        if (auto fork = forks_.find(pid); fork != forks_.end())
            story_.rows[fork->second].text =
                record.value > 0 ? "forks child " + std::to_string(record.value) : "fork fails";
        // The child's lane is keyed by its pid twice, the same key waited() looks up.
        if (record.value > 0)
            lane(static_cast<pid_t>(record.value),
                static_cast<pid_t>(record.value));  // a child killed at once still has its lane
        break;
    case Call::WaitBegin:
        row(l, t,
            record.value > 0 ? "waits for " + who(static_cast<pid_t>(record.value)) : "waits for a child",
            Tone::Wait);
        open(l, t, Slice::Waits, "waits for a child");
        break;
    case Call::WaitEnd:
        waited(l, t, record);
        break;
    case Call::Exit:
        // A negative number means no exit code of its own; the status is added only for the
        // recorded process, and only when the run's end says it was not killed. Otherwise number
        // is the code, and value 1 means _exit.
        if (record.number < 0) {
            // From a return in main or the end of the last thread: the C library's exit either way.
            std::string words = "the process ends";
            if (pid == recording_.pid && !end_.killed)
                words += ": status " + std::to_string(end_.value);
            row(l, t, words, Tone::Process);
        } else {
            row(l, t,
                std::string(record.value == 1 ? "_exit(" : "exit(") + std::to_string(record.number) + ")",
                Tone::Process);
        }
        exited_.insert(pid);
        break;
    case Call::SetPriority: {
        auto whom = static_cast<pid_t>(record.value);
        // A target of 0 or the caller's own pid is worded as the caller itself.
        std::string words = whom == 0 || whom == pid
            ? "sets its niceness to " + std::to_string(record.extra)
            : "sets the niceness of " + who(whom) + " to " + std::to_string(record.extra);
        if ((record.flags & Failed) != 0)
            words += ": fails";
        row(l, t, words, Tone::Plain);
        break;
    }
    case Call::GetPriority: {
        auto whom = static_cast<pid_t>(record.value);
        row(l, t,
            (whom == 0 || whom == pid ? "reads its niceness: "
                                      : "reads the niceness of " + who(whom) + ": ") +
                std::to_string(record.extra),
            Tone::Plain);
        break;
    }
    case Call::Nice:
        row(l, t, "nice(" + std::to_string(record.value) + "): niceness now " + std::to_string(record.extra),
            Tone::Plain);
        break;
    case Call::Print:
        // Print is the one call that skipped flush_lane; print() takes its text.
        print(l, t, record);
        break;
    }
}

// Closes the lane's Waits span first. A negative value is a failure; otherwise value is the
// child's pid and extra its status, read with the wait macros.
void Teller::waited(std::size_t l, std::int64_t t, const Record& record)
{
    close(l, t, Slice::Waits);
    if (record.value < 0) {
        row(l, t, "wait fails: " + error_word(record.number), Tone::Note);
        return;
    }
    auto child = static_cast<pid_t>(record.value);
    auto status = static_cast<int>(record.extra);
    std::string words = "learns that " + who(child);
    std::optional<std::size_t> cause;
    if (WIFEXITED(status)) {
        words += " exited with status " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        words += " was ended by " + signal_word(WTERMSIG(status));
        // When the child was killed by a signal and has a lane, an "ended by" row goes on the
        // child's lane at the parent's time. That row is linked from the last Kill aimed at the
        // child, and it in turn causes the parent's row.
        auto lane = lanes_.find({child, child});
        auto kill = targets_.find(child);
        if (lane != lanes_.end()) {
            std::size_t ended =
                row(lane->second, t, "ended by " + signal_word(WTERMSIG(status)), Tone::Process);
            if (kill != targets_.end())
                link(kill->second, ended);
            cause = ended;
        }
    } else if (WIFSTOPPED(status)) {
        words += " stopped";
    } else {
        words += " continued";
    }
    link(cause, row(l, t, words, Tone::Go));
}

}  // namespace demo::trace::telling
