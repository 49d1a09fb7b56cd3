/*
 * Turns a kernel snapshot into the lines of peek's view, each a stable key, its text and the part
 * of the view it belongs to. For each process, view_lines gives a heading, then one line per
 * thread in aligned columns, then the process's signal sets and a note on what is hidden. When
 * given an earlier snapshot, it matches processes by PID to add each one's share of a processor.
 * glimpse shows only the first process and only the parts asked for. peek compares the text under
 * each key from frame to frame to mark what changed.
 */
#include "view_text.hpp"

#include <algorithm>
#include <cstdio>

#include <unistd.h>

#include "words.hpp"

namespace demo {

namespace {

// Text already at or past the width comes back unchanged, not cut.
std::string padded(std::string text, std::size_t width)
{
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

void add_process(
    std::vector<ViewLine>& lines, const ProcessView& p, const ProcessView* before, double seconds)
{
    // Read once; it converts cpu_ticks to seconds.
    static const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::string indent(static_cast<std::size_t>(p.depth) * 2, ' ');
    // The key is the PID alone, so a change of state or CPU time keeps the same key and is marked
    // as a change to that line.
    std::string key = std::to_string(p.pid);
    std::string heading = indent + std::to_string(p.pid) + " " + p.name;
    if (p.depth > 0)
        heading += " (child of " + std::to_string(p.parent) + ")";
    // With no threads left there is nothing more to show, so the heading is the only line.
    if (p.ended && p.threads.empty()) {
        lines.push_back({key, heading + "  ended during the snapshot", Part::heading});
        return;
    }
    char cpu[64];
    std::snprintf(cpu, sizeof cpu, "CPU %.2f s", static_cast<double>(p.cpu_ticks) / ticks_per_second);
    heading += "  " + state_word(p.state) + "  niceness " + std::to_string(p.niceness) + "  " + cpu;
    // The share comes from ticks since the earlier snapshot: at 100 ticks a second, 50 more ticks
    // over 1.0 s gives 0.5 s used, shown as 50 %; a result below zero is shown as 0 %.
    if (before != nullptr && seconds > 0) {
        double used = static_cast<double>(p.cpu_ticks - before->cpu_ticks) / ticks_per_second;
        std::snprintf(cpu, sizeof cpu, " (%.0f %% of a processor)", std::max(0.0, used / seconds * 100));
        heading += cpu;
    }
    if (p.ended)
        heading += "  ended during the snapshot";
    lines.push_back({key, heading, Part::heading});

    // The threads in columns, so that a change in one shows as a change in one place.
    auto label = [&p](const ThreadView& t) {
        return "thread " + std::to_string(t.tid) + (t.tid == p.pid ? " (main)" : "");
    };
    auto call = [&p](const ThreadView& t) -> std::string {
        if (ended(t.state))
            return "has ended";
        std::string words = call_words(t);
        // An empty call is explained when the process has something hidden.
        if (words.empty() && p.hidden != Hidden::nothing)
            return "call not shown";
        return words;
    };
    // The widest label and call across all threads set the columns.
    std::size_t label_width = 0, call_width = 0;
    for (const ThreadView& t : p.threads) {
        label_width = std::max(label_width, label(t).size());
        call_width = std::max(call_width, call(t).size());
    }
    for (const ThreadView& t : p.threads) {
        std::string thread_key = key + " thread " + std::to_string(t.tid);
        std::string line = indent + "  " + padded(label(t), label_width) + "  " +
            padded(state_word(t.state), 8) + "  " + padded(call(t), call_width);
        if (t.voluntary >= 0)
            line += "  switches " + std::to_string(t.voluntary) + " voluntary, " +
                std::to_string(t.involuntary) + " involuntary";
        // Padding leaves trailing spaces when there are no switch counts (voluntary below zero).
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        lines.push_back({thread_key, line, Part::threads});
        // A thread's own sets, where they differ from the process's.
        if (t.blocked != p.blocked && t.state != State::zombie)
            lines.push_back(
                {thread_key + " blocked", indent + "    blocked  " + signal_names(t.blocked), Part::blocked});
        if (!t.pending.empty())
            lines.push_back(
                {thread_key + " pending", indent + "    pending  " + signal_names(t.pending), Part::pending});
    }

    struct Set {
        const char* label;
        SignalSet set;
        Part part;
    };
    // "caught " carries a space to line up with the three seven-letter labels.
    const Set sets[] = {{"pending", p.pending, Part::pending}, {"blocked", p.blocked, Part::blocked},
        {"ignored", p.ignored, Part::ignored}, {"caught ", p.caught, Part::caught}};
    for (const Set& s : sets)
        lines.push_back({key + " " + s.label, indent + "  " + s.label + "  " + signal_names(s.set), s.part});
    if (p.hidden != Hidden::nothing)
        lines.push_back({key + " hidden", indent + "  (" + hidden_words(p.hidden) + ")", Part::hidden});
}

}  // namespace

std::vector<ViewLine> view_lines(const Snapshot& now, const Snapshot* before, double seconds)
{
    std::vector<ViewLine> lines;
    for (const ProcessView& p : now.processes) {
        const ProcessView* earlier = nullptr;
        // A process not found in the earlier snapshot gets no share.
        if (before != nullptr)
            for (const ProcessView& q : before->processes)
                if (q.pid == p.pid)
                    earlier = &q;
        add_process(lines, p, earlier, seconds);
    }
    return lines;
}

std::vector<ViewLine> glimpse(const Snapshot& snapshot, std::initializer_list<Part> parts)
{
    std::vector<ViewLine> lines;
    if (snapshot.processes.empty())
        return lines;
    // Only the first process is copied, and no earlier snapshot is passed, so no share appears;
    // hidden notes are kept whatever parts are asked for.
    Snapshot first;
    first.processes.push_back(snapshot.processes.front());
    for (ViewLine& line : view_lines(first))
        if (line.part == Part::hidden || std::find(parts.begin(), parts.end(), line.part) != parts.end())
            lines.push_back(std::move(line));
    return lines;
}

}  // namespace demo
