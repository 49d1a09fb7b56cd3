#include "story.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include <sys/wait.h>

#include "shown.hpp"
#include "symbols.hpp"

namespace demo::trace {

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

namespace {

std::string signal_word(int sig)
{
    const char* abbreviation = sig > 0 ? sigabbrev_np(sig) : nullptr;
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(sig);
}

std::string error_word(int error)
{
    const char* name = strerrorname_np(error);
    return name != nullptr ? name : "error " + std::to_string(error);
}

// A wait worth saying how long it took.
bool noticeable(std::int64_t nanoseconds)
{
    return nanoseconds >= 1000000;  // 1 ms
}

class Teller {
public:
    Teller(const Recording& recording, const End& end)
        : recording_(recording), end_(end), symbols_(Symbols::of_file(recording.exe, recording.bias))
    {
        story_.scale = recording.scale;
        start_ = recording.start != 0   ? recording.start
            : recording.records.empty() ? end.time
                                        : recording.records.front().time;
    }

    Story tell(const std::string& title)
    {
        story_.title = shown(title);
        for (const Record& record : recording_.records)
            take(record);
        finish();
        return std::move(story_);
    }

private:
    using Key = std::pair<pid_t, std::uint64_t>;  // an object or a thread, in one process

    struct Open {
        std::int64_t from;
        Slice kind;
        std::string label;
        std::uint64_t object;  // what is waited on or held
    };
    struct LaneState {
        std::vector<Open> open;  // innermost last
        std::int64_t first = -1, last = 0;
    };

    std::int64_t at(std::int64_t time) const
    {
        return static_cast<std::int64_t>(std::llround(static_cast<double>(time - start_) * recording_.scale));
    }

    std::string object_name(std::uint64_t address) const
    {
        if (auto name = symbols_.covering(address))
            return shown(name->substr(0, name->find('(')));  // a function's name without its parameters
        char text[32];
        std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
        return text;
    }

    std::size_t lane(pid_t pid, pid_t tid, const std::pair<std::string, std::string>& names = {})
    {
        auto found = lanes_.find({pid, tid});
        if (found != lanes_.end())
            return found->second;
        Lane lane{pid, tid, names.first, names.second};
        if (lane.name.empty()) {
            bool child = pid != recording_.pid;
            if (pid == tid)
                lane.name = child ? "child " + std::to_string(pid) : "main";
            else
                lane.name =
                    (child ? "child " + std::to_string(pid) + " " : "") + "thread " + std::to_string(tid);
            lane.brief = lane.name;
        }
        story_.lanes.push_back(lane);
        states_.emplace_back();
        lanes_[{pid, tid}] = story_.lanes.size() - 1;
        return story_.lanes.size() - 1;
    }

    std::size_t row(std::size_t lane, std::int64_t at, std::string text, Tone tone)
    {
        story_.rows.push_back({at, lane, std::move(text), tone});
        return story_.rows.size() - 1;
    }

    void link(std::optional<std::size_t> from, std::size_t to)
    {
        if (from)
            story_.links.push_back({*from, to});
    }

    void open(std::size_t lane, std::int64_t at, Slice kind, std::string label, std::uint64_t object = 0)
    {
        states_[lane].open.push_back({at, kind, std::move(label), object});
    }

    // Closes the innermost open slice of that kind (and object), giving back when it opened.
    std::optional<std::int64_t> close(std::size_t lane, std::int64_t at, Slice kind, std::uint64_t object = 0)
    {
        auto& open = states_[lane].open;
        for (auto it = open.rbegin(); it != open.rend(); ++it) {
            if (it->kind != kind || (object != 0 && it->object != object))
                continue;
            std::int64_t from = it->from;
            story_.spans.push_back({lane, from, at, kind, it->label});
            open.erase(std::next(it).base());
            return from;
        }
        return std::nullopt;
    }

    // Who a process ID is, in the story's words.
    std::string who(pid_t pid) const
    {
        auto found = lanes_.find({pid, pid});
        if (found != lanes_.end())
            return story_.lanes[found->second].brief;
        if (pid == recording_.pid)
            return "main";
        return "process " + std::to_string(pid);
    }

    std::string sender(int sig, const Record& record) const
    {
        auto pid = static_cast<pid_t>(record.value);
        auto code = static_cast<int>(record.extra);
        if (sig == SIGCHLD && code > 0) {
            std::string child = who(pid);
            switch (code) {
            case CLD_EXITED:
                return child + " exited";
            case CLD_KILLED:
            case CLD_DUMPED:
                return child + " was ended by a signal";
            case CLD_STOPPED:
                return child + " stopped";
            case CLD_CONTINUED:
                return child + " continued";
            default:
                return "from " + child;
            }
        }
        switch (code) {
        case SI_USER:
            return "sent by " + who(pid);
        case SI_TKILL:
            return "raised by " + who(pid);
        case SI_QUEUE:
            return "queued by " + who(pid);
        case SI_TIMER:
            return "from a timer";
        case SI_KERNEL:
            if (sig == SIGINT)
                return "from the terminal (Ctrl-C)";
            if (sig == SIGQUIT)
                return "from the terminal (Ctrl-\\)";
            if (sig == SIGTSTP)
                return "from the terminal (Ctrl-Z)";
            if (sig == SIGALRM)
                return "from the alarm";
            return "from the kernel";
        default:
            return "from the kernel";
        }
    }

    // Prints become rows a line at a time: a line printed in pieces (a character at a time, say)
    // is gathered until its end, or until the thread does something else.
    struct Partial {
        std::string text;  // shown-safe
        std::int64_t at = 0;
        bool cut = false;
    };

    void print(std::size_t lane, std::int64_t at, const Record& record)
    {
        std::size_t kept = std::min<std::size_t>(record.length, sizeof record.text);
        std::string_view text(record.text, kept);
        Partial& partial = partials_[{lane, record.number}];
        while (!text.empty()) {
            std::size_t end = text.find('\n');
            if (partial.text.empty() && !partial.cut)
                partial.at = at;
            partial.text += shown(text.substr(0, end));
            if (end == std::string_view::npos) {
                if (record.length > kept) {
                    partial.text += "… (+" + grouped(record.length - kept) + " bytes)";
                    partial.cut = true;
                    flush(lane, record.number);
                }
                break;
            }
            flush(lane, record.number, true);
            text = text.substr(end + 1);
        }
    }

    void flush(std::size_t lane, int fd, bool line_ended = false)
    {
        auto found = partials_.find({lane, fd});
        if (found == partials_.end() || (found->second.text.empty() && !line_ended))
            return;
        Partial& partial = found->second;
        std::string lead = fd == 2 ? "prints to stderr: " : "prints: ";
        row(lane, partial.at, lead + (partial.text.empty() ? "(an empty line)" : partial.text), Tone::Print);
        partials_.erase(found);
    }

    void flush_lane(std::size_t lane)
    {
        flush(lane, 1);
        flush(lane, 2);
    }

    void take(const Record& record)
    {
        std::int64_t t = at(record.time);
        std::size_t l = record.call == Call::ThreadStart
            ? lane(record.pid, record.tid, thread_name(record.pid, record.extra))
            : lane(record.pid, record.tid);
        LaneState& state = states_[l];
        if (state.first < 0)
            state.first = t;
        state.last = std::max(state.last, t);
        std::string object = object_name(record.object);
        pid_t pid = record.pid;
        if (record.call != Call::Print)
            flush_lane(l);
        switch (record.call) {
        case Call::ProcessStart:
            if (record.value == 0) {
                std::string name = recording_.exe.substr(recording_.exe.rfind('/') + 1);
                row(l, t, "starts " + shown(name), Tone::Process);
            } else {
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
            std::string brief = "thread " + std::to_string(++threads_[pid] + 1);
            if (pid != recording_.pid)
                brief = "child " + std::to_string(pid) + " " + brief;
            names_[{pid, record.extra}] = {brief + " (" + object + ")", brief};
            handles_[{pid, static_cast<std::uint64_t>(record.value)}] = brief;
            creations_[{pid, record.extra}] =
                row(l, t, "creates " + brief + " to run " + object, Tone::Process);
            break;
        }
        case Call::ThreadStart: {
            pthreads_[{pid, static_cast<std::uint64_t>(record.value)}] = l;
            std::size_t start = row(l, t, "starts in " + object, Tone::Process);
            auto creation = creations_.find({pid, record.extra});
            link(creation != creations_.end() ? std::optional(creation->second) : std::nullopt, start);
            break;
        }
        case Call::ThreadEnd:
            ends_[l] = row(l, t, "returns from " + object + ": thread ends", Tone::Process);
            break;
        case Call::ThreadExit:
            ends_[l] = row(l, t, "ends its own thread (pthread_exit)", Tone::Process);
            break;
        case Call::JoinBegin: {
            std::string target = thread_of(pid, record.value);
            row(l, t, "waits to join " + target, Tone::Wait);
            open(l, t, Slice::Waits, "joins " + target);
            break;
        }
        case Call::JoinEnd: {
            std::string target = thread_of(pid, record.value);
            std::optional<std::int64_t> from = close(l, t, Slice::Waits);
            std::string after = from && noticeable(t - *from) ? " after " + duration(t - *from) : "";
            std::size_t joined = row(l, t, "joins " + target + after, Tone::Go);
            auto found = pthreads_.find({pid, static_cast<std::uint64_t>(record.value)});
            if (found != pthreads_.end() && ends_.contains(found->second))
                link(ends_[found->second], joined);
            break;
        }
        case Call::MutexWait: {
            auto holder = holders_.find({pid, record.object});
            std::string held =
                holder != holders_.end() ? " (" + story_.lanes[holder->second].brief + " holds it)" : "";
            row(l, t, "waits on " + object + held, Tone::Wait);
            open(l, t, Slice::Waits, "waits on " + object, record.object);
            break;
        }
        case Call::MutexTake: {
            std::string words = "takes " + object;
            std::optional<std::size_t> cause;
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
            holders_[{pid, record.object}] = l;
            open(l, t, Slice::Holds, "holds " + object, record.object);
            break;
        }
        case Call::MutexBusy:
            row(l, t, "finds " + object + " held (trylock)", Tone::Plain);
            break;
        case Call::MutexRelease:
            releases_[{pid, record.object}] = row(l, t, "releases " + object, Tone::Plain);
            holders_.erase({pid, record.object});
            close(l, t, Slice::Holds, record.object);
            break;
        case Call::CondWait: {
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
            auto signal = signals_.find({pid, record.object});
            std::optional<std::size_t> cause;
            if (signal != signals_.end() && story_.rows[signal->second].lane != l) {
                cause = signal->second;
                words += " by " + story_.lanes[story_.rows[signal->second].lane].brief + "'s signal";
            }
            words += "; holds " + object_name(mutex) + " again";
            link(cause, row(l, t, words, Tone::Go));
            waiting_[{pid, record.object}] -= 1;
            holders_[{pid, mutex}] = l;
            open(l, t, Slice::Holds, "holds " + object_name(mutex), mutex);
            break;
        }
        case Call::CondSignal:
        case Call::CondBroadcast: {
            bool broadcast = record.call == Call::CondBroadcast;
            std::string words = (broadcast ? "broadcasts on " : "signals ") + object;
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
                if (from)
                    words += " after " + duration(t - *from);
                auto post = posts_.find({pid, record.object});
                if (post != posts_.end() && from && story_.rows[post->second].at >= *from) {
                    cause = post->second;
                    std::size_t poster = story_.rows[post->second].lane;
                    words += poster == l ? ", posted by a handler on this thread"
                                         : ", posted by " + story_.lanes[poster].brief;
                }
            } else {
                words += " (now " + std::to_string(record.value) + ")";
            }
            link(cause, row(l, t, words, (record.flags & Waited) != 0 ? Tone::Go : Tone::Plain));
            break;
        }
        case Call::SemFail:
            close(l, t, Slice::Waits, record.object);
            row(l, t, "stops waiting on " + object + ": " + error_word(record.number), Tone::Note);
            break;
        case Call::SemPost:
            posts_[{pid, record.object}] =
                row(l, t, "posts " + object + " (now " + std::to_string(record.value) + ")", Tone::Go);
            break;
        case Call::Yield:
            row(l, t, "yields the processor", Tone::Plain);
            break;
        case Call::SleepBegin: {
            static const char* const calls[] = {
                "sleep", "usleep", "nanosleep", "clock_nanosleep", "pause", "sigsuspend"};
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
            if (record.number == Sleep && record.value > 0)
                words += ", cut short: " + std::to_string(record.value) + " s left";
            else if (record.number != Sleep && record.value != 0)
                words += ", cut short by a signal";
            row(l, t, words, Tone::Go);
            break;
        }
        case Call::ReadBegin:
            row(l, t, record.number == 0 ? "waits for input" : "reads fd " + std::to_string(record.number),
                Tone::Wait);
            open(l, t, Slice::Waits, "waits for input");
            break;
        case Call::ReadEnd: {
            std::optional<std::int64_t> from = close(l, t, Slice::Waits);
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
            std::string words = record.object == 0 ? "sets " + sig + " to its default action"
                : record.object == 1               ? "ignores " + sig
                                                   : "installs " + object + " for " + sig + how;
            row(l, t, words, Tone::Signal);
            break;
        }
        case Call::HandlerStart: {
            std::string sig = signal_word(record.number);
            std::size_t run = row(l, t,
                "in " + sig + " handler " + object + ", " + sender(record.number, record), Tone::Signal);
            open(l, t, Slice::Handler, "in " + sig + " handler " + object);
            if (static_cast<int>(record.extra) == SI_USER) {
                auto kill = kills_.find({static_cast<pid_t>(record.value), record.number});
                if (kill != kills_.end())
                    link(kill->second, run);
            }
            break;
        }
        case Call::HandlerEnd: {
            std::string sig = signal_word(record.number);
            if (record.value == 1)
                row(l, t, sig + " came again during this run: held pending, runs next", Tone::Signal);
            close(l, t, Slice::Handler);
            row(l, t, object + " returns", Tone::Signal);
            break;
        }
        case Call::Kill: {
            auto target = static_cast<pid_t>(record.value);
            std::string whom = target == 0 ? "its process group"
                : target == -1             ? "every process it may"
                : target < 0               ? "process group " + std::to_string(-target)
                                           : who(target);
            std::string words = "sends " + signal_word(record.number) + " to " + whom;
            if (record.extra != 0)
                words += ": fails";
            kills_[{pid, record.number}] = row(l, t, words, Tone::Signal);
            targets_[target] = kills_[{pid, record.number}];
            break;
        }
        case Call::Raise:
            kills_[{pid, record.number}] = row(l, t, "raises " + signal_word(record.number), Tone::Signal);
            break;
        case Call::Alarm: {
            std::string words = record.value == 0
                ? "cancels its alarm"
                : "sets an alarm for " + std::to_string(record.value) + " s";
            if (record.extra > 0)
                words += ", replacing one with " + std::to_string(record.extra) + " s left";
            row(l, t, words, Tone::Signal);
            break;
        }
        case Call::ForkBegin:
            forks_[pid] = row(l, t, "forks", Tone::Process);
            break;
        case Call::ForkEnd:
            // Said where the fork began, which is before the child's first step.
            if (auto fork = forks_.find(pid); fork != forks_.end())
                story_.rows[fork->second].text =
                    record.value > 0 ? "forks child " + std::to_string(record.value) : "fork fails";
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
            row(l, t,
                "nice(" + std::to_string(record.value) + "): niceness now " + std::to_string(record.extra),
                Tone::Plain);
            break;
        case Call::Print:
            print(l, t, record);
            break;
        }
    }

    void waited(std::size_t l, std::int64_t t, const Record& record)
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

    std::pair<std::string, std::string> thread_name(pid_t pid, std::int64_t token) const
    {
        auto found = names_.find({pid, token});
        return found != names_.end() ? found->second : std::pair<std::string, std::string>();
    }

    std::string thread_of(pid_t pid, std::int64_t handle) const
    {
        auto found = handles_.find({pid, static_cast<std::uint64_t>(handle)});
        return found != handles_.end() ? found->second : "a thread";
    }

    void finish()
    {
        for (std::size_t l = 0; l < story_.lanes.size(); ++l)
            flush_lane(l);
        story_.end = std::max(at(end_.time), story_.rows.empty() ? 0 : story_.rows.back().at);
        if (auto main = lanes_.find({recording_.pid, recording_.pid}); main != lanes_.end()) {
            if (end_.killed)
                row(main->second, story_.end, "ended by " + signal_word(end_.value), Tone::Process);
            else if (!exited_.contains(recording_.pid))
                row(main->second, story_.end, "ends: status " + std::to_string(end_.value), Tone::Process);
        }
        // What was still waiting, held or running at the end ends there.
        for (std::size_t l = 0; l < states_.size(); ++l) {
            auto& open = states_[l].open;
            while (!open.empty()) {
                story_.spans.push_back(
                    {l, open.back().from, story_.end, open.back().kind, open.back().label});
                open.pop_back();
            }
            if (states_[l].first >= 0)
                story_.spans.push_back(
                    {l, states_[l].first, std::max(states_[l].last, states_[l].first), Slice::Runs, "runs"});
        }
        // A process's lanes run to its end: its last record, or the end of the run.
        for (Span& span : story_.spans) {
            if (span.kind != Slice::Runs)
                continue;
            const Lane& lane = story_.lanes[span.lane];
            bool ended = exited_.contains(lane.pid) || ends_.contains(span.lane);
            if (!ended)
                span.to = story_.end;
        }
        for (const Recording::Gap& gap : recording_.gaps) {
            story_.drops.push_back({at(gap.from), at(gap.to), gap.dropped});
            story_.dropped += gap.dropped;
        }
        // Rows were made in record order, which is time order: the end rows come last.
    }

    const Recording& recording_;
    End end_;
    Symbols symbols_;
    Story story_;
    std::int64_t start_ = 0;
    std::map<std::pair<pid_t, pid_t>, std::size_t> lanes_;
    std::vector<LaneState> states_;
    std::map<pid_t, int> threads_;
    std::map<std::pair<pid_t, std::int64_t>, std::pair<std::string, std::string>> names_;
    std::map<std::pair<pid_t, std::int64_t>, std::size_t> creations_;
    std::map<Key, std::size_t> pthreads_;
    std::map<Key, std::string> handles_;
    std::map<std::size_t, std::size_t> ends_;
    std::map<Key, std::size_t> holders_;
    std::map<Key, std::size_t> releases_;
    std::map<Key, std::size_t> posts_;
    std::map<Key, std::size_t> signals_;
    std::map<Key, int> waiting_;
    std::map<std::pair<pid_t, int>, std::size_t> kills_;
    std::map<pid_t, std::size_t> targets_;
    std::map<pid_t, std::size_t> forks_;
    std::set<pid_t> exited_;
    std::map<std::pair<std::size_t, int>, Partial> partials_;
};

}  // namespace

Story tell(const Recording& recording, const std::string& title, const End& end)
{
    return Teller(recording, end).tell(title);
}

}  // namespace demo::trace
