// posix-demos step --watch: the words of the watch. The stage's watched program says which thread
// loaded or stored the variable, the value and where; this file chooses who goes next (the learner's
// key, a script of keys, or a seeded chooser), counts the updates lost, and tells it line by line.

#include "watch.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <utility>

#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "../preloadable.hpp"
#include "source_lines.hpp"
#include "symbols.hpp"
#include "text.hpp"
#include "watched.hpp"

namespace {

using demo::watch::Access;
using demo::watch::Event;
using demo::watch::Watched;

int refuse(std::FILE* err, const std::string& why)
{
    std::fprintf(err, "posix-demos step: %s\n", why.c_str());
    return 1;
}

// The program's path, or why it can't be watched.
std::string watchable(const std::string& given, std::string& why)
{
    return startable(given,
        {.set_id = "a traced program runs without its privileges",
            .not_elf = "watch the program that runs it",
            .static_linked = "step follows dynamically linked programs only"},
        why);
}

// SIGCHLD blocked while the watch runs: the stage sleeps in sigtimedwait for it.
class ChildSignalBlocked {
public:
    ChildSignalBlocked()
    {
        sigset_t child;
        sigemptyset(&child);
        sigaddset(&child, SIGCHLD);
        sigprocmask(SIG_BLOCK, &child, &before_);  // cannot fail for a valid set
    }
    ~ChildSignalBlocked() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
    ChildSignalBlocked(const ChildSignalBlocked&) = delete;
    ChildSignalBlocked& operator=(const ChildSignalBlocked&) = delete;

private:
    sigset_t before_{};
};

// Keys one at a time from the terminal, unechoed; Ctrl-C comes as a key too (it quits).
class RawKeys {
public:
    RawKeys()
    {
        if (tcgetattr(STDIN_FILENO, &before_) != 0)
            return;
        termios raw = before_;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        set_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~RawKeys()
    {
        if (set_)
            tcsetattr(STDIN_FILENO, TCSANOW, &before_);
    }
    RawKeys(const RawKeys&) = delete;
    RawKeys& operator=(const RawKeys&) = delete;

    static int next()
    {
        unsigned char key = 0;
        ssize_t got = 0;
        while ((got = read(STDIN_FILENO, &key, 1)) < 0 && errno == EINTR) { }
        return got == 1 ? key : 'q';
    }

private:
    termios before_{};
    bool set_ = false;
};

// SplitMix64: a few lines, the same numbers on every machine, so that a seed names one run.
std::uint64_t split_mix(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// One thread's part in the story: what it last loaded, and where the others' stores stood then.
struct Turn {
    bool loaded = false;  // its next access is the store of what it loaded
    std::int64_t seen = 0;
    std::size_t stores_then = 0;
};

class Story {
public:
    Story(Watched& program, std::string variable, const std::string& path, std::uint64_t bias, std::FILE* out,
        std::size_t columns)
        : program_(program), variable_(std::move(variable)), lines_(demo::SourceLines::of_file(path)),
          bias_(bias), out_(out), width_(columns > 0 ? columns : text::terminal_width(fileno(out)))
    {
        now_ = program_.value(program_.pid());
    }

    // The first thread is main, as trace calls it; its key is 1.
    std::string name(pid_t tid) const
    {
        std::size_t number = program_.number(tid);
        return number == 1 ? "main" : "thread " + std::to_string(number);
    }
    std::size_t number(pid_t tid) const { return program_.number(tid); }

    // Takes in what the threads did; tells it unless `quiet`.
    void take(const std::vector<Event>& events, bool quiet)
    {
        for (const Event& event : events) {
            std::string told = told_event(event);
            if (!quiet && !told.empty())
                say(told, event);
        }
    }

    std::int64_t lost() const { return lost_; }
    std::int64_t now() const { return now_; }
    bool loaded(pid_t tid) { return turns_[tid].loaded; }
    std::size_t stores() const { return stores_.size(); }

private:
    std::string told_event(const Event& event)
    {
        std::string who = name(event.tid);
        switch (event.kind) {
        case Event::Kind::Started:
            return who + " starts";
        case Event::Kind::Ended:
            return who + " ends";
        case Event::Kind::Accessed:
            break;
        }
        Turn& turn = turns_[event.tid];
        if (event.access == Access::Load) {
            turn = Turn{true, event.value, stores_.size()};
            now_ = event.value;
            return who + " loads " + variable_ + " = " + std::to_string(event.value);
        }
        std::string told = who + " stores " + std::to_string(event.value);
        if (turn.loaded) {
            // What this store overwrites beyond what the thread loaded: updates made by others
            // since its load, which the total will never count (a negative count, a stale store
            // overwritten, comes back).
            std::int64_t lost_here = now_ - turn.seen;
            lost_ += lost_here;
            if (lost_here > 0)
                told += ": " + whose(event.tid, turn.stores_then, lost_here);
        }
        turn = Turn{};
        stores_.push_back(event.tid);
        now_ = event.value;
        return told;
    }

    // "thread 2's update is lost", "3 updates are lost (thread 2's)".
    std::string whose(pid_t storer, std::size_t since, std::int64_t count)
    {
        std::vector<pid_t> others;
        for (std::size_t i = since; i < stores_.size(); ++i)
            if (stores_[i] != storer && std::find(others.begin(), others.end(), stores_[i]) == others.end())
                others.push_back(stores_[i]);
        std::string names;
        for (std::size_t i = 0; i < others.size(); ++i)
            names += (i == 0 ? "" : i + 1 == others.size() ? " and " : ", ") + name(others[i]) + "'s";
        if (count == 1 && others.size() == 1)
            return names + " update is lost";
        return std::to_string(count) + " updates are lost" + (names.empty() ? "" : " (" + names + ")");
    }

    // The event's words, then where in the source it happened, if the line is known.
    void say(const std::string& told, const Event& event)
    {
        std::string where;
        if (event.kind == Event::Kind::Accessed) {
            if (auto line = lines_.at(event.pc - bias_)) {
                auto known = sources_.find({line->file, line->line});
                if (known == sources_.end()) {
                    std::string shown = "line " + std::to_string(line->line);
                    if (auto source = demo::text_of_line(line->file, line->line)) {
                        std::size_t first = source->find_first_not_of(" \t");
                        shown +=
                            ": " + text::escaped(first == std::string::npos ? "" : source->substr(first));
                    }
                    known = sources_.emplace(std::make_pair(line->file, line->line), shown).first;
                }
                where = known->second;
            }
        }
        constexpr std::size_t column = 34;
        std::string out = told;
        if (!where.empty()) {
            if (told.size() + 2 <= column)
                out += std::string(column - told.size(), ' ') + where;
            else
                out += "\n" + std::string(column, ' ') + where;
        }
        std::size_t at = 0;
        while (at <= out.size()) {
            std::size_t end = out.find('\n', at);
            std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
            std::fprintf(out_, "%s\n", text::fitted(line, width_).c_str());
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
        std::fflush(out_);
    }

    Watched& program_;
    std::string variable_;
    demo::SourceLines lines_;
    std::uint64_t bias_;
    std::FILE* out_;
    std::size_t width_;
    std::map<pid_t, Turn> turns_;
    std::map<std::pair<std::string, int>, std::string> sources_;  // each line's text, read once
    std::vector<pid_t> stores_;                                   // who made each store, in order
    std::int64_t now_ = 0;  // the variable's value after the last access seen
    std::int64_t lost_ = 0;
};

// Who goes next: the learner's keys, a script of keys, or a seeded chooser.
class Chooser {
public:
    explicit Chooser(const WatchOptions& options) : options_(options)
    {
        if (options.script || options.replay)
            return;
        if (!options.seed && isatty(STDIN_FILENO) && isatty(fileno(options.out)))
            keys_ = std::make_unique<RawKeys>();
        else
            state_ = options.seed.value_or(1);
    }
    bool at_terminal() const { return keys_ != nullptr; }

    // A key: a thread's number, Enter, 'f', 'c' or 'q'.
    int next(const std::vector<std::size_t>& choices)
    {
        if (options_.script) {
            while (played_ < options_.script->size()) {
                char key = (*options_.script)[played_++];
                if (key != ' ' && key != ',')
                    return key;
            }
            return 'c';
        }
        if (keys_)
            return RawKeys::next();
        if (decided_++ >= options_.seeded_stops || choices.empty())
            return 'c';
        return static_cast<int>('0' + choices[split_mix(state_) % choices.size()]);
    }

private:
    const WatchOptions& options_;
    std::unique_ptr<RawKeys> keys_;
    std::uint64_t state_ = 0;
    std::size_t played_ = 0;
    std::size_t decided_ = 0;
};

std::string listed(const std::vector<std::size_t>& numbers)
{
    std::string keys;
    for (std::size_t number : numbers)
        keys += (keys.empty() ? "" : " ") + std::to_string(number);
    return keys;
}

// A schedule of the watch, in the manner of the synchronisation level's: the variable watched, then
// one choice a line. A thread's line says who went ("main", "2") and what it did until it stopped
// again ("loads sum = 0", "stores sum = 1", "ends", or "goes" when it stopped in a call without
// touching the variable); "free 1000" let the others make that many updates each; "finish" and
// "quit" are the keys c and q. A replay checks each line against what the program does.
std::string schedule_text(
    const std::string& program, const std::string& variable, const std::vector<std::string>& choices)
{
    std::string text = "# posix-demos step --watch schedule for " + text::escaped(program) +
        ": one choice a line (who goes, what it then does)\nwatch " + variable + "\n";
    for (const std::string& choice : choices)
        text += choice + "\n";
    return text;
}

std::string who(std::size_t number)
{
    return number == 1 ? "main" : std::to_string(number);
}

// What thread `tid` did when it went, as its schedule line goes on after who went.
std::string did(const std::vector<Event>& events, pid_t tid, const std::string& variable)
{
    std::string what = "goes";
    for (const Event& event : events) {
        if (event.tid != tid)
            continue;
        if (event.kind == Event::Kind::Accessed)
            what = (event.access == Access::Load ? "loads " : "stores ") + variable + " = " +
                std::to_string(event.value);
        else if (event.kind == Event::Kind::Ended)
            what = "ends";
    }
    return what;
}

// The key a schedule's line stands for; `free_iterations` takes a "free" line's count.
int key_of(const std::string& choice, std::size_t& free_iterations)
{
    if (choice == "finish")
        return 'c';
    if (choice == "quit")
        return 'q';
    if (choice.starts_with("free ")) {
        free_iterations = std::stoul(choice.substr(5));
        return 'f';
    }
    return choice.starts_with("main ") ? '1' : choice[0];
}

// The variable and the choices of a schedule's text; false with `why` when it is not one.
bool parse_schedule(
    const std::string& text, std::string& variable, std::vector<std::string>& choices, std::string& why)
{
    std::size_t at = 0;
    for (std::size_t number = 1; at < text.size(); ++number) {
        std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        if (variable.empty()) {
            if (!line.starts_with("watch ") || line.size() == 6 || line.find(' ', 6) != std::string::npos) {
                why = "not a schedule of the watch: its first line is not \"watch VARIABLE\"";
                return false;
            }
            variable = line.substr(6);
            continue;
        }
        std::size_t blank = line.find(' ');
        std::string first = line.substr(0, blank);
        std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
        bool digits =
            !rest.empty() && rest.size() <= 9 && rest.find_first_not_of("0123456789") == std::string::npos;
        bool fits = line == "finish" || line == "quit" ||
            (first == "free" && digits && std::stoul(rest) > 0) ||
            (!rest.empty() && (first == "main" || (first.size() == 1 && first[0] >= '2' && first[0] <= '9')));
        if (!fits) {
            why = "line " + std::to_string(number) + " is not a choice: \"" + text::escaped(line) + "\"";
            return false;
        }
        choices.push_back(line);
    }
    if (variable.empty())
        why = "not a schedule of the watch: it has no \"watch VARIABLE\" line";
    return !variable.empty();
}

bool write_file(const std::string& path, const std::string& content, std::FILE* err)
{
    std::FILE* file = std::fopen(path.c_str(), "we");
    bool ok = file != nullptr && std::fwrite(content.data(), 1, content.size(), file) == content.size();
    ok = file != nullptr && std::fclose(file) == 0 && ok;
    if (!ok)
        std::fprintf(err, "posix-demos step: %s: %s\n", text::escaped(path).c_str(), std::strerror(errno));
    return ok;
}

// The program runs to its end with no watch and no choice left: first each thread that has loaded
// the variable makes its store, watched and told (updates it loses still count); then the threads
// run out one after the other, so that none loses another's update and the count stays exact.
void finish(Watched& program, Story& story, std::FILE* out)
{
    for (pid_t tid : program.held())
        if (story.loaded(tid))
            story.take(program.go(tid), false);
    std::fprintf(out, "the threads now run to their ends, one after the other, unwatched\n");
    std::fflush(out);
    program.stop_watching();
    while (!program.ended()) {
        std::vector<pid_t> held = program.held();
        if (held.empty())
            story.take(program.wait(), true);
        else
            story.take(program.go(held.front()), true);
    }
}

}  // namespace

std::string watched_in(const std::string& schedule)
{
    std::istringstream lines(schedule);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && line[0] != '#')
            return line.starts_with("watch ") ? line.substr(6) : "";
    return "";
}

bool watched_by_default(const std::string& program, std::string& variable)
{
    std::string base = program.substr(program.rfind('/') == std::string::npos ? 0 : program.rfind('/') + 1);
    if (base != "unguarded_tally")
        return false;
    variable = "sum";
    return true;
}

int run_watch(const WatchOptions& options)
{
    std::string why;
    std::string path = watchable(options.program, why);
    if (path.empty())
        return refuse(options.err, why);
    std::string variable = text::escaped(options.variable);
    std::FILE* out = options.out;
    std::vector<std::string> wanted;  // a replay's choices
    if (options.replay) {
        std::string name = text::escaped(options.replay_name);
        std::string in_file;
        if (!parse_schedule(*options.replay, in_file, wanted, why))
            return refuse(options.err, name + ": " + why);
        if (in_file != variable)
            return refuse(options.err, name + " watches " + text::escaped(in_file) + ", not " + variable);
    }

    ChildSignalBlocked blocked;
    std::unique_ptr<Watched> program;
    demo::Symbols symbols;
    try {
        program = std::make_unique<Watched>(path, options.args, fileno(out));
        symbols = demo::Symbols::of(program->pid(), program->pid());
        auto place = symbols.named(options.variable);
        if (!place)
            return refuse(options.err,
                "no variable named " + variable + " in " + text::escaped(options.program) +
                    " (a local one, or a stripped program?)");
        if ((place->size != 1 && place->size != 2 && place->size != 4 && place->size != 8) ||
            place->start % place->size != 0)
            return refuse(options.err,
                "cannot watch " + variable + ": it takes " + std::to_string(place->size) +
                    " bytes, and the processor watches 1, 2, 4 or 8 bytes at an address they divide");
        program->watch(place->start, place->size);
    } catch (const demo::watch::Unwatchable& error) {
        return refuse(options.err, error.what());
    }

    Story story(*program, variable, path, symbols.bias(), out, options.columns);
    Chooser chooser(options);
    std::string intro = "Each thread stops right after each load and each store of " + variable +
        ", and waits until it is chosen to go on.";
    if (chooser.at_terminal())
        intro += " Keys: a thread's number lets it go, Enter the same one again, f lets the others make " +
            std::to_string(options.free_iterations) + " updates each, c finishes the program, q ends it.";
    else if (options.replay)
        intro += " The choices are played from " + text::escaped(options.replay_name) + ".";
    else if (options.seed || !options.script)
        intro += " No terminal: a chooser seeded with " + std::to_string(options.seed.value_or(1)) +
            " decides " + std::to_string(options.seeded_stops) + " stops, then the program finishes.";
    std::size_t width = options.columns > 0 ? options.columns : text::terminal_width(fileno(out));
    for (const std::string& line : text::wrapped(intro, width))
        std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);

    story.take(program->go(program->pid()), false);
    std::size_t last = 0;
    std::size_t free_iterations = options.free_iterations;
    std::vector<std::string> taken;  // the choices made, as the schedule's lines
    std::string diverged;            // where a replay stopped fitting the program
    bool quit = false;
    while (!program->ended()) {
        std::vector<pid_t> held = program->held();
        if (held.empty()) {
            story.take(program->wait(), false);
            continue;
        }
        std::vector<std::size_t> choices;
        choices.reserve(held.size());
        for (pid_t tid : held)
            choices.push_back(story.number(tid));
        int key = 0;
        std::string want;
        if (options.replay) {
            if (taken.size() >= wanted.size()) {
                diverged = "the schedule ended at choice " + std::to_string(taken.size()) +
                    ", and the program had not: it no longer fits the program";
                break;
            }
            want = wanted[taken.size()];
            key = key_of(want, free_iterations);
        } else {
            if (chooser.at_terminal()) {
                std::fprintf(out, "who goes? [%s] ", listed(choices).c_str());
                std::fflush(out);
            }
            key = chooser.next(choices);
            if (chooser.at_terminal()) {
                std::fprintf(out, "\r\033[K");
                std::fflush(out);
            }
        }
        if (key == '\r' || key == '\n')
            key = static_cast<int>('0' + last);
        if (key == 'q' || key == 3) {
            taken.emplace_back("quit");
            program->kill();
            std::fprintf(out, "ended before its time: nothing can be said of what it would have lost\n");
            quit = true;
            break;
        }
        if (key == 'c') {
            taken.emplace_back("finish");
            finish(*program, story, out);
            break;
        }
        if (key == 'f') {
            taken.push_back("free " + std::to_string(free_iterations));
            // The others go, one after the other, while the last one chosen waits where it is.
            for (pid_t tid : held) {
                if (story.number(tid) == last)
                    continue;
                std::size_t until = story.stores() + free_iterations;
                while (story.stores() < until && !program->ended()) {
                    std::vector<pid_t> now = program->held();
                    if (std::find(now.begin(), now.end(), tid) == now.end())
                        break;
                    story.take(program->go(tid), true);
                }
                std::fprintf(out, "%s ran free for %zu updates: %s is now %lld\n", story.name(tid).c_str(),
                    free_iterations, variable.c_str(), static_cast<long long>(story.now()));
            }
            std::fflush(out);
            continue;
        }
        auto chosen = std::find_if(held.begin(), held.end(), [&](pid_t tid) {
            return key >= '1' && static_cast<std::size_t>(key - '0') == story.number(tid);
        });
        if (chosen == held.end()) {
            if (options.replay) {
                std::string thread = key == '1' ? "main" : "thread " + std::string(1, static_cast<char>(key));
                diverged = "the replay no longer fits the program at choice " +
                    std::to_string(taken.size() + 1) + ":\n  the schedule has  " + text::escaped(want) +
                    "\n  but " + thread + " is not waiting to go";
                break;
            }
            continue;  // a key that chooses no one
        }
        last = story.number(*chosen);
        std::vector<Event> events = program->go(*chosen);
        story.take(events, false);
        std::string line = who(last) + " " + did(events, *chosen, variable);
        if (options.replay && line != want) {
            diverged = "the replay no longer fits the program at choice " + std::to_string(taken.size() + 1) +
                ":\n  the schedule has  " + text::escaped(want) + "\n  the program did   " + line;
            break;
        }
        taken.push_back(line);
    }

    if (options.replay && diverged.empty() && !quit && taken.size() < wanted.size())
        diverged = "the program ended at choice " + std::to_string(taken.size()) +
            ", and the schedule goes on to choice " + std::to_string(wanted.size()) +
            ": it no longer fits the program";
    int result = 1;
    if (!diverged.empty()) {
        program->kill();
        // Its first line wrapped, each side of the difference on a line of its own.
        std::size_t first = diverged.find('\n');
        for (const std::string& line : text::wrapped(diverged.substr(0, first), width))
            std::fprintf(out, "%s\n", line.c_str());
        if (first != std::string::npos)
            std::fprintf(out, "%s\n", diverged.substr(first + 1).c_str());
    } else if (!quit) {
        int status = program->wait_status();
        std::int64_t lost = story.lost();
        std::fprintf(out, "This order lost %lld update%s of %s.\n", static_cast<long long>(lost),
            lost == 1 ? "" : "s", variable.c_str());
        result = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }
    if (!options.save.empty()) {
        if (write_file(options.save, schedule_text(options.program, variable, taken), options.err))
            std::fprintf(out, "The schedule is in %s.\n", text::escaped(options.save).c_str());
        else
            result = 1;
    }
    errno = 0;
    if (std::fflush(out) != 0 || std::ferror(out)) {
        std::fprintf(options.err, "posix-demos step: writing the output: %s\n",
            errno != 0 ? std::strerror(errno) : "a write failed");
        return 1;
    }
    return result;
}
