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
#include "teller.hpp"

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

namespace telling {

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

bool noticeable(std::int64_t nanoseconds)
{
    return nanoseconds >= 1000000;  // 1 ms
}

Teller::Teller(const Recording& recording, const End& end)
    : recording_(recording), end_(end), symbols_(Symbols::of_file(recording.exe, recording.bias))
{
    story_.scale = recording.scale;
    start_ = recording.start != 0   ? recording.start
        : recording.records.empty() ? end.time
                                    : recording.records.front().time;
}

Story Teller::tell(const std::string& title)
{
    story_.title = shown(title);
    for (const Record& record : recording_.records)
        take(record);
    finish();
    return std::move(story_);
}

std::int64_t Teller::at(std::int64_t time) const
{
    return static_cast<std::int64_t>(std::llround(static_cast<double>(time - start_) * recording_.scale));
}

std::string Teller::object_name(std::uint64_t address) const
{
    if (auto name = symbols_.covering(address))
        return shown(name->substr(0, name->find('(')));  // a function's name without its parameters
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
    return text;
}

std::size_t Teller::lane(pid_t pid, pid_t tid, const std::pair<std::string, std::string>& names)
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
            lane.name = (child ? "child " + std::to_string(pid) + " " : "") + "thread " + std::to_string(tid);
        lane.brief = lane.name;
    }
    story_.lanes.push_back(lane);
    states_.emplace_back();
    lanes_[{pid, tid}] = story_.lanes.size() - 1;
    return story_.lanes.size() - 1;
}

std::size_t Teller::row(std::size_t lane, std::int64_t at, std::string text, Tone tone)
{
    story_.rows.push_back({at, lane, std::move(text), tone});
    return story_.rows.size() - 1;
}

void Teller::link(std::optional<std::size_t> from, std::size_t to)
{
    if (from)
        story_.links.push_back({*from, to});
}

void Teller::open(std::size_t lane, std::int64_t at, Slice kind, std::string label, std::uint64_t object)
{
    states_[lane].open.push_back({at, kind, std::move(label), object});
}

// Closes the innermost open slice of that kind (and object), giving back when it opened.
std::optional<std::int64_t> Teller::close(std::size_t lane, std::int64_t at, Slice kind, std::uint64_t object)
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
std::string Teller::who(pid_t pid) const
{
    auto found = lanes_.find({pid, pid});
    if (found != lanes_.end())
        return story_.lanes[found->second].brief;
    if (pid == recording_.pid)
        return "main";
    return "process " + std::to_string(pid);
}

std::string Teller::sender(int sig, const Record& record) const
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

void Teller::print(std::size_t lane, std::int64_t at, const Record& record)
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

void Teller::flush(std::size_t lane, int fd, bool line_ended)
{
    auto found = partials_.find({lane, fd});
    if (found == partials_.end() || (found->second.text.empty() && !line_ended))
        return;
    Partial& partial = found->second;
    std::string lead = fd == 2 ? "prints to stderr: " : "prints: ";
    row(lane, partial.at, lead + (partial.text.empty() ? "(an empty line)" : partial.text), Tone::Print);
    partials_.erase(found);
}

void Teller::flush_lane(std::size_t lane)
{
    flush(lane, 1);
    flush(lane, 2);
}

std::pair<std::string, std::string> Teller::thread_name(pid_t pid, std::int64_t token) const
{
    auto found = names_.find({pid, token});
    return found != names_.end() ? found->second : std::pair<std::string, std::string>();
}

std::string Teller::thread_of(pid_t pid, std::int64_t handle) const
{
    auto found = handles_.find({pid, static_cast<std::uint64_t>(handle)});
    return found != handles_.end() ? found->second : "a thread";
}

void Teller::finish()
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
            story_.spans.push_back({l, open.back().from, story_.end, open.back().kind, open.back().label});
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

}  // namespace telling

Story tell(const Recording& recording, const std::string& title, const End& end)
{
    return telling::Teller(recording, end).tell(title);
}

}  // namespace demo::trace
