// The model of a run, built from its records in one pass: each record becomes an event in its lane,
// opens or closes a span, and is paired with what caused it. No words here.

#include "model.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include <sys/stat.h>
#include <sys/wait.h>

#include "symbols.hpp"

namespace demo::trace {

namespace {

using Key = std::pair<pid_t, std::uint64_t>;  // an object or a thread handle, in one process

struct Open {
    Doing doing;
    std::uint32_t object;
    std::uint32_t from;  // event
    Time start;
};

struct LaneState {
    std::vector<Open> open;       // innermost last
    bool begun = false;           // its first thread-start or process-start was seen
    std::uint32_t end = none;     // the event that ended it
    std::uint32_t starts = none;  // its process's start, for a process's first thread
};

// A line being printed in pieces, until its newline.
struct Partial {
    std::string bytes;
    Time at = 0;
    std::uint64_t cut = 0;   // bytes written but not recorded
    std::uint64_t owed = 0;  // bytes of the last print still to come in its continuations
    bool any = false;
};

Birth birth_of(std::int32_t forker)
{
    switch (forker) {
    case Vfork:
        return Birth::Vfork;
    case Clone:
        return Birth::Clone;
    case Spawn:
        return Birth::Spawn;
    default:
        return Birth::Fork;
    }
}

// The names in an image a process exec'd: its path came from the program, so only a regular file
// of bounded size is read (a FIFO there would block for ever).
Symbols symbols_of(const std::string& path, std::uint64_t bias)
{
    struct stat file { };
    if (stat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode) ||
        static_cast<std::uint64_t>(file.st_size) > (std::uint64_t{1} << 30))
        return {};
    return Symbols::of_file(path, bias);
}

class Builder {
public:
    Builder(const Recording& recording, const std::string& title, const End& end) : recording_(recording)
    {
        model_.title = title;
        model_.scale = std::isfinite(recording.scale) && recording.scale > 0 ? recording.scale : 1;
        model_.pid = recording.pid;
        model_.ending = end;
        start_ = recording.start != 0   ? recording.start
            : recording.records.empty() ? end.time
                                        : recording.records.front().time;
        model_.images.push_back({recording.exe, recording.bias});
        symbols_.push_back(Symbols::of_file(recording.exe, recording.bias));
        model_.events.reserve(recording.records.size() + 16);
    }

    Model build()
    {
        for (const Record& record : recording_.records)
            take(record);
        finish();
        return std::move(model_);
    }

private:
    Time at(std::int64_t time) const
    {
        double t = (static_cast<double>(time) - static_cast<double>(start_)) * model_.scale;
        constexpr double most = 4e18;  // about 126 years: anything beyond is a broken record
        return static_cast<Time>(std::llround(std::clamp(t, -most, most)));
    }

    std::uint32_t object(std::uint16_t image, std::uint64_t address)
    {
        auto [found, fresh] = objects_.try_emplace({image, address}, 0);
        if (!fresh)
            return found->second;
        std::string name;
        if (auto named = symbols_[image].covering(address))
            name = named->substr(0, named->find('('));  // a function's name without its parameters
        if (name.empty()) {
            char text[32];
            std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
            name = text;
        }
        model_.objects.push_back(std::move(name));
        found->second = static_cast<std::uint32_t>(model_.objects.size() - 1);
        return found->second;
    }

    // The lane of a thread; a new one when the thread's ID was used before by one that ended. A
    // thread's number comes from its creation where it starts (see number()).
    std::uint32_t lane(pid_t pid, pid_t tid, Time t, bool starting = false)
    {
        auto found = lanes_.find({pid, tid});
        if (found != lanes_.end()) {
            const LaneState& state = states_[found->second];
            // Only a thread's start can be a new thread: the C library's exit runs in the last
            // thread after its routine returned, and is still that thread.
            bool reused = starting &&
                (state.begun || state.end != none || model_.lanes[found->second].death != Death::Running);
            if (!reused)
                return found->second;
        }
        Lane lane;
        lane.pid = pid;
        lane.tid = tid;
        lane.start = t;
        lane.end = t;
        lane.image = image_of(pid);
        auto index = static_cast<std::uint32_t>(model_.lanes.size());
        if (pid == tid) {
            lane.process = index;
            lane.birth = pid == recording_.pid ? Birth::Traced : Birth::Process;
            if (pid != recording_.pid)
                lane.child = ++children_;
        } else {
            auto process = lanes_.find({pid, pid});
            lane.process = process != lanes_.end() ? process->second : index;
            lane.birth = Birth::Unknown;
            lane.number = starting ? 0 : next_number(pid);
        }
        model_.lanes.push_back(lane);
        states_.emplace_back();
        lanes_[{pid, tid}] = index;
        return index;
    }

    // Threads are numbered in each process as they are made: main is 1, the first made 2.
    std::uint32_t next_number(pid_t pid)
    {
        std::uint32_t& made = threads_[pid];
        made = std::max(made, 1U) + 1;
        return made;
    }

    // The number of the thread that a creation's token names, whichever of its creation and its
    // start was recorded first.
    std::uint32_t number(pid_t pid, std::int64_t token)
    {
        auto [found, fresh] = numbers_.try_emplace({pid, token}, 0);
        if (fresh)
            found->second = next_number(pid);
        return found->second;
    }

    std::uint16_t image_of(pid_t pid) const
    {
        auto found = images_.find(pid);
        return found != images_.end() ? found->second : 0;
    }

    std::uint32_t event(std::uint32_t l, Time t, What what, const Record& record)
    {
        Event e;
        e.at = t;
        e.lane = l;
        e.what = what;
        e.image = image_of(record.pid);
        e.flags = static_cast<std::uint8_t>(((record.flags & Failed) != 0 ? Fails : 0) |
            ((record.flags & InHandler) != 0 ? Handling : 0) |
            ((record.flags & trace::Waited) != 0 ? Waits : 0));
        e.number = record.number;
        e.value = record.value;
        e.extra = record.extra;
        model_.events.push_back(e);
        Lane& lane = model_.lanes[l];
        lane.end = std::max(lane.end, t);
        return static_cast<std::uint32_t>(model_.events.size() - 1);
    }

    std::uint32_t synthetic(std::uint32_t l, Time t, What what)
    {
        Event e;
        e.at = t;
        e.lane = l;
        e.what = what;
        e.image = image_of(model_.lanes[l].pid);
        model_.events.push_back(e);
        model_.lanes[l].end = std::max(model_.lanes[l].end, t);
        return static_cast<std::uint32_t>(model_.events.size() - 1);
    }

    void cause(std::uint32_t from, std::uint32_t to, Because because, Evidence evidence = Evidence::Seen)
    {
        if (from == none || to == none)
            return;
        model_.causes.push_back({from, to, because, evidence});
        model_.events[to].cause = static_cast<std::uint32_t>(model_.causes.size() - 1);
    }

    void open(std::uint32_t l, Doing doing, std::uint32_t object, std::uint32_t from)
    {
        states_[l].open.push_back({doing, object, from, model_.events[from].at});
    }

    // Closes the innermost open span of that kind (and object, unless none); gives back when it began.
    std::optional<Time> close(std::uint32_t l, Doing doing, std::uint32_t object, std::uint32_t to)
    {
        auto& open = states_[l].open;
        for (auto it = open.rbegin(); it != open.rend(); ++it) {
            if (it->doing != doing || (object != none && it->object != object))
                continue;
            Time start = it->start;
            model_.spans.push_back({l, doing, it->object, it->from, to, start, model_.events[to].at});
            model_.events[to].span = static_cast<std::uint32_t>(model_.spans.size() - 1);
            open.erase(std::next(it).base());
            return start;
        }
        return std::nullopt;
    }

    bool handling(std::uint32_t l) const
    {
        return std::any_of(states_[l].open.begin(), states_[l].open.end(),
            [](const Open& o) { return o.doing == Doing::Handler; });
    }

    // A thread that was in a handler and now records outside one left it without returning.
    void left_handler(std::uint32_t l, Time t, std::int64_t inferred)
    {
        while (handling(l)) {
            std::uint32_t left = synthetic(l, t, What::HandlerLeaves);
            const Open* handler = nullptr;
            for (const Open& o : states_[l].open)
                if (o.doing == Doing::Handler)
                    handler = &o;
            model_.events[left].number = model_.events[handler->from].number;
            model_.events[left].object = handler->object;
            model_.events[left].extra = inferred;
            // What the handler opened inside ends with it.
            while (!states_[l].open.empty() && states_[l].open.back().doing != Doing::Handler)
                close(l, states_[l].open.back().doing, states_[l].open.back().object, left);
            close(l, Doing::Handler, none, left);
        }
    }

    void take(const Record& record);
    void print(std::uint32_t l, Time t, const Record& record);
    void more(std::uint32_t l, Time t, const Record& record);
    void owing(std::uint32_t l);
    void lines(std::uint32_t l, int fd, Time t, std::string_view text);
    void flush(std::uint32_t l, int fd, bool ended);
    void flush_lane(std::uint32_t l)
    {
        owing(l);
        flush(l, 1, false);
        flush(l, 2, false);
    }
    void waited(std::uint32_t l, Time t, const Record& record);
    void end_process(pid_t pid, Time t, Death death, int status);
    void finish();

    const Recording& recording_;
    Model model_;
    Time start_ = 0;
    std::vector<Symbols> symbols_;
    std::map<std::pair<std::uint16_t, std::uint64_t>, std::uint32_t> objects_;
    std::map<std::pair<pid_t, pid_t>, std::uint32_t> lanes_;
    std::vector<LaneState> states_;
    std::map<pid_t, std::uint32_t> threads_;  // the last thread number given in each process
    std::map<std::pair<pid_t, std::int64_t>, std::uint32_t> numbers_;  // token: thread number
    std::map<pid_t, std::uint16_t> images_;
    std::uint32_t children_ = 0;
    std::map<std::pair<pid_t, std::int64_t>, std::uint32_t> creations_;  // token: the Creates event
    std::map<std::pair<pid_t, std::int64_t>, std::uint32_t> started_;    // token: the new lane
    std::map<Key, std::uint32_t> handles_;                               // pthread_t: lane
    std::map<Key, std::uint32_t> created_;                               // pthread_t: thread number
    std::map<Key, std::uint32_t> holders_;                               // mutex: lane
    std::map<Key, std::uint32_t> releases_;                              // mutex: last release
    std::map<Key, std::deque<std::uint32_t>> posts_;                     // semaphore: posts not taken
    std::map<Key, std::vector<std::uint32_t>> signals_;                  // condition: wakes not used
    std::map<std::pair<pid_t, int>, std::uint32_t> kills_;               // (sender, signal): send
    std::map<pid_t, std::uint32_t> targets_;                             // pid: the last send to it
    std::map<pid_t, std::vector<std::uint32_t>> forks_;                  // parent: forks not yet matched
    std::map<pid_t, std::uint32_t> ends_;                                // pid: the event that ended it
    std::map<std::pair<std::uint32_t, int>, Partial> partials_;
    std::set<pid_t> execs_;                         // processes whose exec has begun, not yet in its image
    std::map<pid_t, std::uint32_t> execs_pending_;  // their Runs events
};

void Builder::take(const Record& record)
{
    Time t = at(record.time);
    // A process that has just exec'd starts again in the same lane.
    bool execd = record.call == Call::ProcessStart && execs_.contains(record.pid);
    bool starts = (record.call == Call::ThreadStart || record.call == Call::ProcessStart) && !execd;
    std::uint32_t l = lane(record.pid, record.tid, t, starts);
    if (record.call != Call::Print && record.call != Call::PrintMore)
        flush_lane(l);
    // A thread that records outside a handler while one was running left it without its return
    // (a siglongjmp the recorder did not see): the handler ends there.
    bool handler_call = record.call == Call::HandlerStart || record.call == Call::HandlerEnd ||
        record.call == Call::HandlerLeft;
    if ((record.flags & InHandler) == 0 && !handler_call && handling(l))
        left_handler(l, t, 1);
    pid_t pid = record.pid;
    std::uint16_t image = image_of(pid);
    auto obj = [&] { return object(image, record.object); };
    switch (record.call) {
    case Call::ProcessStart: {
        // After an exec the process starts again: its start was told before, unless the exec was
        // its first step (a vfork child that execs at once).
        std::uint32_t e = states_[l].starts;
        if (e == none) {
            e = event(l, t, What::Starts, record);
            states_[l].starts = e;
            states_[l].begun = true;
        } else if (!execd || model_.lanes[l].parent != none || model_.lanes[l].birth == Birth::Traced) {
            break;
        }
        model_.events[e].number = 0;
        Lane* lane_of = &model_.lanes[l];
        auto parent = static_cast<pid_t>(record.value);
        if (parent == 0 || pid == recording_.pid) {
            lane_of->birth = Birth::Traced;
            break;
        }
        auto forks = forks_.find(parent);
        if (forks != forks_.end() && !forks->second.empty()) {
            std::uint32_t fork = forks->second.front();
            forks->second.erase(forks->second.begin());
            model_.events[fork].other = l;
            lane_of->birth = static_cast<Birth>(model_.events[fork].number);
            lane_of->parent = model_.events[fork].lane;
            cause(fork, e, Because::Made);
        } else if (auto p = lanes_.find({parent, parent}); p != lanes_.end()) {
            lane_of->parent = p->second;
            lane_of->birth = birth_of(record.number);
        }
        break;
    }
    case Call::ExecBegin: {
        if (states_[l].starts == none && record.pid == record.tid && record.pid != recording_.pid) {
            // A child whose first step is the exec (vfork and exec): it starts here.
            states_[l].starts = synthetic(l, t, What::Starts);
            states_[l].begun = true;
        }
        std::uint32_t e = event(l, t, What::Runs, record);
        std::size_t kept = std::min<std::size_t>(record.length, sizeof record.text);
        model_.events[e].text = static_cast<std::uint32_t>(model_.text.size());
        model_.events[e].length = static_cast<std::uint32_t>(kept);
        model_.text.append(record.text, kept);
        execs_.insert(pid);
        execs_pending_[pid] = e;
        break;
    }
    case Call::ExecFail: {
        // The process goes on in its old image: the exec told as begun failed.
        std::uint32_t e = execs_.contains(pid) ? execs_pending_[pid] : none;
        execs_.erase(pid);
        if (e == none) {
            e = event(l, t, What::Runs, record);
            std::size_t kept = std::min<std::size_t>(record.length, sizeof record.text);
            model_.events[e].text = static_cast<std::uint32_t>(model_.text.size());
            model_.events[e].length = static_cast<std::uint32_t>(kept);
            model_.text.append(record.text, kept);
        }
        model_.events[e].flags |= Fails;
        model_.events[e].number = record.number;
        break;
    }
    case Call::Image: {
        std::size_t kept = std::min<std::size_t>(record.length, sizeof record.text);
        std::string path(record.text, kept);
        bool same = path == model_.images[image].path;
        auto pending = execs_.find(pid);
        if (pending == execs_.end() && (same || (pid == recording_.pid && image == 0)))
            break;  // the image the process already had
        std::uint32_t runs = none;
        if (pending != execs_.end()) {
            runs = execs_pending_[pid];
            execs_.erase(pending);
            // Named by the program it loaded, not by the path it was asked for ("/proc/self/exe").
            if (!path.empty()) {
                model_.events[runs].text = static_cast<std::uint32_t>(model_.text.size());
                model_.events[runs].length = static_cast<std::uint32_t>(kept);
                model_.text.append(path);
            }
        } else {
            // Started in a new image without an exec of its own recorded (posix_spawn's child).
            runs = synthetic(l, t, What::Runs);
            model_.events[runs].text = static_cast<std::uint32_t>(model_.text.size());
            model_.events[runs].length = static_cast<std::uint32_t>(kept);
            model_.text.append(path);
        }
        if (model_.images.size() < 0xffff) {
            model_.images.push_back({path, static_cast<std::uint64_t>(record.value)});
            symbols_.push_back(record.length <= sizeof record.text
                    ? symbols_of(path, static_cast<std::uint64_t>(record.value))
                    : Symbols());
            images_[pid] = static_cast<std::uint16_t>(model_.images.size() - 1);
            model_.events[runs].image = images_[pid];
            // A child that runs another program at once is known by it.
            if (Lane& process = model_.lanes[model_.lanes[l].process];
                process.pid == pid && process.image == 0 && pid != recording_.pid)
                process.image = images_[pid];
        }
        break;
    }
    case Call::ThreadCreate: {
        std::uint32_t e = event(l, t, What::Creates, record);
        model_.events[e].object = obj();
        if ((record.flags & Failed) != 0)
            break;
        model_.events[e].extra = number(pid, record.extra);  // the new thread's number
        created_[{pid, static_cast<std::uint64_t>(record.value)}] =
            static_cast<std::uint32_t>(model_.events[e].extra);
        creations_[{pid, record.extra}] = e;
        if (auto started = started_.find({pid, record.extra}); started != started_.end()) {
            model_.events[e].other = started->second;
            // The thread ran before pthread_create returned: its start is still this creation's doing.
            for (std::uint32_t i = static_cast<std::uint32_t>(model_.events.size()); i-- > 0;)
                if (model_.events[i].lane == started->second && model_.events[i].what == What::Begins) {
                    cause(e, i, Because::Made);
                    break;
                }
            model_.lanes[started->second].parent = l;
            model_.lanes[started->second].birth = Birth::Thread;
        }
        break;
    }
    case Call::ThreadStart: {
        states_[l].begun = true;
        std::uint32_t e = event(l, t, What::Begins, record);
        std::uint32_t routine = obj();
        model_.events[e].object = routine;
        model_.lanes[l].routine = routine;
        if (record.pid != record.tid)
            model_.lanes[l].number = number(pid, record.extra);
        handles_[{pid, static_cast<std::uint64_t>(record.value)}] = l;
        started_[{pid, record.extra}] = l;
        if (auto creation = creations_.find({pid, record.extra}); creation != creations_.end()) {
            model_.events[creation->second].other = l;
            model_.lanes[l].parent = model_.events[creation->second].lane;
            model_.lanes[l].birth = Birth::Thread;
            cause(creation->second, e, Because::Made);
            creations_.erase(creation);
        }
        break;
    }
    case Call::ThreadEnd:
    case Call::ThreadExit:
    case Call::ThreadCancelled: {
        What what = record.call == Call::ThreadEnd ? What::Returns
            : record.call == Call::ThreadExit      ? What::ThreadExits
                                                   : What::Cancelled;
        std::uint32_t e = event(l, t, what, record);
        model_.events[e].object = obj();
        states_[l].end = e;
        model_.lanes[l].death = record.call == Call::ThreadEnd ? Death::Returned
            : record.call == Call::ThreadExit                  ? Death::ThreadExit
                                                               : Death::Cancelled;
        model_.lanes[l].end = t;
        break;
    }
    case Call::JoinBegin: {
        std::uint32_t e = event(l, t, What::JoinWaits, record);
        if (auto h = handles_.find({pid, static_cast<std::uint64_t>(record.value)}); h != handles_.end())
            model_.events[e].other = h->second;
        else if (auto c = created_.find({pid, static_cast<std::uint64_t>(record.value)}); c != created_.end())
            model_.events[e].extra = c->second;  // made, not started yet: its number
        open(l, Doing::Waits, none, e);
        break;
    }
    case Call::JoinEnd: {
        std::uint32_t e = event(l, t, What::Joins, record);
        if (record.number != 0) {
            model_.events[e].flags |= Fails;
        }
        close(l, Doing::Waits, none, e);
        if (auto h = handles_.find({pid, static_cast<std::uint64_t>(record.value)}); h != handles_.end()) {
            model_.events[e].other = h->second;
            if (record.number == 0)
                cause(states_[h->second].end, e, Because::Ended);
        }
        break;
    }
    case Call::MutexWait: {
        std::uint32_t e = event(l, t, What::MutexWaits, record);
        model_.events[e].object = obj();
        if (auto holder = holders_.find({pid, record.object}); holder != holders_.end())
            model_.events[e].other = holder->second;
        open(l, Doing::Waits, model_.events[e].object, e);
        break;
    }
    case Call::MutexTake: {
        std::uint32_t e = event(l, t, What::Takes, record);
        Event& taken = model_.events[e];
        taken.object = obj();
        bool failed = (record.flags & Failed) != 0;
        if (record.number == EOWNERDEAD) {  // taken, from an owner that died holding it
            taken.flags = static_cast<std::uint8_t>((taken.flags & ~Fails) | OwnerDied);
            failed = false;
        }
        std::optional<Time> from;
        if ((record.flags & trace::Waited) != 0)
            from = close(l, Doing::Waits, taken.object, e);
        if (failed)
            break;
        if (from) {
            auto release = releases_.find({pid, record.object});
            if (release != releases_.end() && model_.events[release->second].lane != l &&
                model_.events[release->second].at >= *from)
                cause(release->second, e, Because::Released);
        }
        holders_[{pid, record.object}] = l;
        open(l, Doing::Holds, model_.events[e].object, e);
        break;
    }
    case Call::MutexFail: {
        std::uint32_t e = event(l, t, What::Takes, record);
        model_.events[e].object = obj();
        model_.events[e].flags |= Fails;
        close(l, Doing::Waits, model_.events[e].object, e);
        break;
    }
    case Call::MutexBusy:
        model_.events[event(l, t, What::Busy, record)].object = obj();
        break;
    case Call::MutexRelease: {
        std::uint32_t e = event(l, t, What::Releases, record);
        model_.events[e].object = obj();
        if ((record.flags & Failed) != 0)
            break;
        releases_[{pid, record.object}] = e;
        holders_.erase({pid, record.object});
        close(l, Doing::Holds, model_.events[e].object, e);
        break;
    }
    case Call::CondWait: {
        std::uint32_t e = event(l, t, What::CondWaits, record);
        model_.events[e].object = obj();
        model_.events[e].object2 = object(image, static_cast<std::uint64_t>(record.extra));
        holders_.erase({pid, static_cast<std::uint64_t>(record.extra)});
        close(l, Doing::Holds, model_.events[e].object2, e);
        // The event closes the hold; the wait it opens is told by the event itself.
        open(l, Doing::Waits, model_.events[e].object, e);
        break;
    }
    case Call::CondWoken: {
        std::uint32_t e = event(l, t, What::CondWoken, record);
        model_.events[e].object = obj();
        model_.events[e].object2 = object(image, static_cast<std::uint64_t>(record.extra));
        if (record.number != 0)
            model_.events[e].flags |= Fails;
        std::optional<Time> from = close(l, Doing::Waits, model_.events[e].object, e);
        auto& wakes = signals_[{pid, record.object}];
        if (from && record.number == 0) {
            // The wakes sent since the wait began, by others: a signal wakes one waiter, a
            // broadcast all of them.
            std::vector<std::size_t> candidates;
            for (std::size_t i = 0; i < wakes.size(); ++i)
                if (model_.events[wakes[i]].at >= *from && model_.events[wakes[i]].lane != l)
                    candidates.push_back(i);
            if (!candidates.empty()) {
                std::uint32_t wake = wakes[candidates.front()];
                cause(wake, e, Because::Signalled,
                    candidates.size() == 1 ? Evidence::Seen : Evidence::Inferred);
                if (model_.events[wake].what == What::Signals)
                    wakes.erase(wakes.begin() + static_cast<long>(candidates.front()));
            }
        }
        holders_[{pid, static_cast<std::uint64_t>(record.extra)}] = l;
        open(l, Doing::Holds, model_.events[e].object2, e);
        break;
    }
    case Call::CondSignal:
    case Call::CondBroadcast: {
        std::uint32_t e =
            event(l, t, record.call == Call::CondSignal ? What::Signals : What::Broadcasts, record);
        model_.events[e].object = obj();
        // value: 1 when someone waits (a wait not yet woken), so that the words can say "nobody waits".
        std::int64_t waiting = 0;
        for (std::size_t s = 0; s < states_.size(); ++s)
            for (const Open& o : states_[s].open)
                if (o.doing == Doing::Waits && o.object == model_.events[e].object &&
                    model_.lanes[s].pid == pid)
                    ++waiting;
        model_.events[e].value = waiting;
        auto& wakes = signals_[{pid, record.object}];
        wakes.push_back(e);
        if (wakes.size() > 64)  // wakes nobody took: only the latest can still be the cause
            wakes.erase(wakes.begin());
        break;
    }
    case Call::SemInit:
        model_.events[event(l, t, What::SemInit, record)].object = obj();
        posts_.erase({pid, record.object});
        break;
    case Call::SemWait: {
        std::uint32_t e = event(l, t, What::SemWaits, record);
        model_.events[e].object = obj();
        open(l, Doing::Waits, model_.events[e].object, e);
        break;
    }
    case Call::SemTake: {
        std::uint32_t e = event(l, t, What::SemTakes, record);
        model_.events[e].object = obj();
        auto& posts = posts_[{pid, record.object}];
        if ((record.flags & trace::Waited) == 0) {
            // Taken without a wait: a post made before is used up (the latest, say; a loop that
            // posts and takes again uses its own), and is no waiter's cause.
            if (!posts.empty())
                posts.pop_back();
            break;
        }
        std::optional<Time> from = close(l, Doing::Waits, model_.events[e].object, e);
        if (!from)
            break;
        // The post that let this wait go on is one made since it began, not taken by another: the
        // first of them. With more than one, which was taken is not recorded.
        std::size_t candidates = 0, first = posts.size();
        for (std::size_t i = 0; i < posts.size(); ++i)
            if (model_.events[posts[i]].at >= *from && candidates++ == 0)
                first = i;
        if (candidates > 0) {
            cause(posts[first], e, Because::Posted, candidates == 1 ? Evidence::Seen : Evidence::Inferred);
            if (candidates == 1)
                model_.events[posts[first]].other = l;  // the post's unit went to this waiter
            posts.erase(posts.begin() + static_cast<long>(first));
        }
        break;
    }
    case Call::SemFail: {
        std::uint32_t e = event(l, t, What::SemFails, record);
        model_.events[e].object = obj();
        model_.events[e].flags |= Fails;
        close(l, Doing::Waits, model_.events[e].object, e);
        break;
    }
    case Call::SemPost: {
        std::uint32_t e = event(l, t, What::SemPosts, record);
        model_.events[e].object = obj();
        auto& posts = posts_[{pid, record.object}];
        posts.push_back(e);
        if (posts.size() > 4096)  // a semaphore counted far up: the oldest posts are no one's cause
            posts.pop_front();
        break;
    }
    case Call::Yield:
        event(l, t, What::Yields, record);
        break;
    case Call::SleepBegin:
        open(l, Doing::Sleeps, none, event(l, t, What::Sleeps, record));
        break;
    case Call::SleepEnd:
        close(l, Doing::Sleeps, none, event(l, t, What::Wakes, record));
        break;
    case Call::ReadBegin:
        open(l, Doing::Waits, none, event(l, t, What::ReadWaits, record));
        break;
    case Call::ReadEnd: {
        std::uint32_t e = event(l, t, What::Reads, record);
        std::size_t kept = std::min<std::size_t>(record.length, sizeof record.text);
        if (record.value > 0) {
            kept = std::min<std::size_t>(kept, static_cast<std::size_t>(record.value));
            model_.events[e].text = static_cast<std::uint32_t>(model_.text.size());
            model_.events[e].length = static_cast<std::uint32_t>(kept);
            model_.text.append(record.text, kept);
        }
        close(l, Doing::Waits, none, e);
        break;
    }
    case Call::Install: {
        std::uint32_t e = event(l, t, What::Installs, record);
        model_.events[e].value = record.object <= 1 ? static_cast<std::int64_t>(record.object) : 2;
        model_.events[e].extra = record.value;
        if (record.object > 1)
            model_.events[e].object = obj();
        break;
    }
    case Call::HandlerStart: {
        std::uint32_t e = event(l, t, What::Handles, record);
        model_.events[e].object = obj();
        auto sender = static_cast<pid_t>(record.value);
        int code = static_cast<int>(record.extra);
        if (code == SI_USER || code == SI_TKILL || code == SI_QUEUE) {
            auto kill = kills_.find({sender, record.number});
            if (kill != kills_.end())
                cause(kill->second, e, Because::Sent);
        }
        if (record.number == SIGCHLD && code > 0) {
            auto child = lanes_.find({sender, sender});
            if (child != lanes_.end()) {
                model_.events[e].other = child->second;
                if (code == CLD_STOPPED)
                    open(child->second, Doing::Stopped, none, e);
                else if (code == CLD_CONTINUED)
                    close(child->second, Doing::Stopped, none, e);
            }
        } else if (auto from = lanes_.find({sender, sender}); from != lanes_.end() && sender != 0) {
            model_.events[e].other = from->second;
        }
        open(l, Doing::Handler, model_.events[e].object, e);
        break;
    }
    case Call::HandlerEnd: {
        std::uint32_t e = event(l, t, What::HandlerReturns, record);
        model_.events[e].object = obj();
        close(l, Doing::Handler, none, e);
        break;
    }
    case Call::HandlerLeft:
        left_handler(l, t, 0);
        break;
    case Call::Kill: {
        std::uint32_t e = event(l, t, What::Sends, record);
        if (record.extra != 0)
            model_.events[e].flags |= Fails;
        auto target = static_cast<pid_t>(record.value);
        if (target > 0)
            if (auto found = lanes_.find({target, target}); found != lanes_.end())
                model_.events[e].other = found->second;
        if (record.extra == 0) {
            kills_[{pid, record.number}] = e;
            targets_[target] = e;
        }
        break;
    }
    case Call::Raise:
        kills_[{pid, record.number}] = event(l, t, What::Raises, record);
        break;
    case Call::Alarm:
        event(l, t, What::Alarm, record);
        break;
    case Call::ForkBegin: {
        std::uint32_t e = event(l, t, What::Forks, record);
        model_.events[e].number = static_cast<std::int32_t>(birth_of(record.number));
        model_.events[e].value = 0;
        model_.events[e].extra = 0;
        auto& forks = forks_[pid];
        forks.push_back(e);
        if (forks.size() > 64)
            forks.erase(forks.begin());
        break;
    }
    case Call::ForkEnd: {
        // Told where the fork began, which is before the child's first step.
        auto& forks = forks_[pid];
        std::uint32_t fork = none;
        for (std::uint32_t f : forks)
            if (model_.events[f].lane == l)
                fork = f;
        // A fork already matched to its child is no longer pending; find it among the events.
        if (fork == none)
            for (std::uint32_t i = static_cast<std::uint32_t>(model_.events.size()); i-- > 0;)
                if (model_.events[i].lane == l && model_.events[i].what == What::Forks) {
                    fork = model_.events[i].value == 0 ? i : none;
                    break;
                }
        auto child = static_cast<pid_t>(record.value);
        if (fork != none) {
            model_.events[fork].value = record.value;
            if (child <= 0) {
                model_.events[fork].flags |= Fails;
                model_.events[fork].extra = record.extra;  // errno
                std::erase(forks, fork);
            } else {
                // A child killed at once still has its lane.
                std::uint32_t c = lane(child, child, model_.events[fork].at);
                model_.events[fork].other = c;
                if (model_.lanes[c].parent == none) {
                    model_.lanes[c].parent = l;
                    model_.lanes[c].birth = static_cast<Birth>(model_.events[fork].number);
                    std::erase(forks, fork);
                }
            }
        }
        break;
    }
    case Call::WaitBegin: {
        std::uint32_t e = event(l, t, What::WaitsChild, record);
        auto child = static_cast<pid_t>(record.value);
        if (child > 0)
            if (auto found = lanes_.find({child, child}); found != lanes_.end())
                model_.events[e].other = found->second;
        open(l, Doing::Waits, none, e);
        break;
    }
    case Call::WaitEnd:
        waited(l, t, record);
        break;
    case Call::Exit: {
        std::uint32_t e = event(l, t, What::Exits, record);
        ends_[pid] = e;
        end_process(pid, t, Death::Exited, record.number);
        break;
    }
    case Call::SetPriority:
        event(l, t, What::SetsPriority, record);
        break;
    case Call::GetPriority:
        event(l, t, What::GetsPriority, record);
        break;
    case Call::Nice:
        event(l, t, What::Nice, record);
        break;
    case Call::Print:
        print(l, t, record);
        break;
    case Call::PrintMore:
        more(l, t, record);
        break;
    }
}

void Builder::waited(std::uint32_t l, Time t, const Record& record)
{
    auto child = static_cast<pid_t>(record.value);
    auto status = static_cast<int>(record.extra);
    auto found = record.value > 0 ? lanes_.find({child, child}) : lanes_.end();
    // A child killed ends, in its own lane, as its parent learns it: just before the parent's row.
    std::uint32_t killed = none;
    if (found != lanes_.end() && WIFSIGNALED(status) && !ends_.contains(child))
        killed = synthetic(found->second, t, What::EndedBy);
    std::uint32_t e = event(l, t, What::Reaped, record);
    close(l, Doing::Waits, none, e);
    if (record.value < 0) {
        model_.events[e].flags |= Fails;
        return;
    }
    if (found == lanes_.end())
        return;
    std::uint32_t c = found->second;
    model_.events[e].other = c;
    if (WIFSIGNALED(status)) {
        std::uint32_t ended = ends_.contains(child) ? ends_[child] : none;
        if (ended == none) {
            ended = killed;
            model_.events[ended].number = WTERMSIG(status);
            ends_[child] = ended;
            auto kill = targets_.find(child);
            if (kill != targets_.end() && model_.events[kill->second].number == WTERMSIG(status))
                cause(kill->second, ended, Because::Killed);
            end_process(child, t, Death::Killed, WTERMSIG(status));
        }
        cause(ended, e, Because::Ended);
    } else if (WIFEXITED(status)) {
        if (auto ended = ends_.find(child); ended != ends_.end())
            cause(ended->second, e, Because::Ended);
        if (model_.lanes[c].death == Death::Running)
            end_process(child, t, Death::Exited, WEXITSTATUS(status));
    } else if (WIFSTOPPED(status)) {
        open(c, Doing::Stopped, none, e);
    } else {
        close(c, Doing::Stopped, none, e);
    }
}

// Every lane of the process ends with it.
void Builder::end_process(pid_t pid, Time t, Death death, int status)
{
    for (auto& [key, l] : lanes_) {
        if (key.first != pid || states_[l].end != none)
            continue;
        Lane& lane = model_.lanes[l];
        if (lane.death != Death::Running)
            continue;
        lane.death = death;
        lane.status = status;
        lane.end = std::max(lane.end, t);
    }
}

void Builder::print(std::uint32_t l, Time t, const Record& record)
{
    int fd = record.number == 2 ? 2 : 1;
    owing(l);
    if ((record.flags & Failed) != 0) {
        flush(l, fd, false);
        std::uint32_t e = event(l, t, What::Prints, record);
        model_.events[e].number = fd;
        model_.events[e].value = 0;
        return;
    }
    std::size_t kept = std::min<std::size_t>(record.length, sizeof record.text);
    lines(l, fd, t, std::string_view(record.text, kept));
    partials_[{l, fd}].owed = record.length - kept;
}

// The rest of a long print, in the records that follow it.
void Builder::more(std::uint32_t l, Time t, const Record& record)
{
    int fd = record.number == 2 ? 2 : 1;
    // Anything but the very next piece means pieces were lost between: what was gathered ends there.
    if (record.length != partials_[{l, fd}].owed)
        owing(l);
    std::size_t kept = std::min<std::size_t>(record.length, sizeof record.text);
    lines(l, fd, t, std::string_view(record.text, kept));
    partials_[{l, fd}].owed = record.length - kept;
}

// Bytes a print still owed when something else came: they were not recorded.
void Builder::owing(std::uint32_t l)
{
    for (int fd : {1, 2}) {
        auto found = partials_.find({l, fd});
        if (found == partials_.end() || found->second.owed == 0)
            continue;
        Partial& partial = found->second;
        if (!partial.any) {
            partial.any = true;
            partial.at = model_.lanes[l].end;
        }
        partial.cut += partial.owed;
        partial.owed = 0;
        flush(l, fd, false);
    }
}

void Builder::lines(std::uint32_t l, int fd, Time t, std::string_view text)
{
    Partial& partial = partials_[{l, fd}];
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        if (!partial.any) {
            partial.at = t;
            partial.any = true;
        }
        partial.bytes += text.substr(0, end);
        if (end == std::string_view::npos)
            break;
        flush(l, fd, true);
        text = text.substr(end + 1);
    }
}

void Builder::flush(std::uint32_t l, int fd, bool ended)
{
    auto found = partials_.find({l, fd});
    if (found == partials_.end() || !found->second.any)
        return;
    Partial& partial = found->second;
    std::uint32_t e = synthetic(l, partial.at, What::Prints);
    Event& line = model_.events[e];
    line.number = fd;
    line.value = static_cast<std::int64_t>(partial.cut);
    line.text = static_cast<std::uint32_t>(model_.text.size());
    line.length = static_cast<std::uint32_t>(partial.bytes.size());
    if (!ended && partial.cut == 0)
        line.flags |= Unended;
    if (handling(l))
        line.flags |= Handling;
    model_.text += partial.bytes;
    partial.bytes.clear();
    partial.any = false;
    partial.cut = 0;
}

void Builder::finish()
{
    for (std::uint32_t l = 0; l < model_.lanes.size(); ++l)
        flush_lane(l);
    Time last = 0;
    for (const Event& e : model_.events)
        last = std::max(last, e.at);
    model_.end = std::max(at(model_.ending.time), last);
    if (auto main = lanes_.find({recording_.pid, recording_.pid}); main != lanes_.end()) {
        std::uint32_t l = main->second;
        if (model_.ending.killed) {
            std::uint32_t e = synthetic(l, model_.end, What::EndedBy);
            model_.events[e].number = model_.ending.value;
            end_process(recording_.pid, model_.end, Death::Killed, model_.ending.value);
        } else if (!ends_.contains(recording_.pid)) {
            std::uint32_t e = synthetic(l, model_.end, What::Ends);
            model_.events[e].number = model_.ending.value;
            end_process(recording_.pid, model_.end, Death::Exited, model_.ending.value);
        } else {
            model_.events[ends_[recording_.pid]].extra = model_.ending.value;
        }
    }
    // What was still waiting, held or running at the end ends there.
    for (std::uint32_t l = 0; l < states_.size(); ++l) {
        auto& open = states_[l].open;
        while (!open.empty()) {
            model_.spans.push_back({l, open.back().doing, open.back().object, open.back().from, none,
                open.back().start, model_.end});
            open.pop_back();
        }
        Lane& lane = model_.lanes[l];
        if (lane.death == Death::Running || lane.death == Death::Exited || lane.death == Death::Killed)
            if (lane.death == Death::Running)
                lane.end = model_.end;
    }
    for (const Recording::Gap& gap : recording_.gaps) {
        model_.drops.push_back({at(gap.from), at(gap.to), gap.dropped});
        model_.dropped += gap.dropped;
    }
    // Lines are placed at the time they began, and a child's end at the time its parent learned of
    // it: put the events back in time order, and the indices that point at them with them.
    auto& events = model_.events;
    bool ordered = std::is_sorted(
        events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    if (ordered)
        return;
    std::vector<std::uint32_t> order(events.size());
    std::iota(order.begin(), order.end(), 0U);
    std::stable_sort(order.begin(), order.end(),
        [&](std::uint32_t a, std::uint32_t b) { return events[a].at < events[b].at; });
    std::vector<std::uint32_t> where(events.size());
    std::vector<Event> sorted;
    sorted.reserve(events.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) {
        where[order[i]] = i;
        sorted.push_back(events[order[i]]);
    }
    events = std::move(sorted);
    auto moved = [&](std::uint32_t& index) {
        if (index != none)
            index = where[index];
    };
    for (Cause& c : model_.causes) {
        moved(c.from);
        moved(c.to);
    }
    for (Span& s : model_.spans) {
        moved(s.from);
        moved(s.to);
    }
}

}  // namespace

Model build(const Recording& recording, const std::string& title, const End& end)
{
    return Builder(recording, title, end).build();
}

}  // namespace demo::trace
