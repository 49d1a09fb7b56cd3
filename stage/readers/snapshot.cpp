#include "snapshot.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <unistd.h>

namespace demo {

KernelView::Known& KernelView::known(pid_t pid, pid_t tid, unsigned long long started)
{
    auto at = known_.find(pid);
    if (at == known_.end() || at->second.started != started)
        at = known_.insert_or_assign(pid, Known{started, abi_of(runs_32bit(pid, tid)), std::nullopt}).first;
    return at->second;
}

Snapshot KernelView::take(pid_t pid, bool descendants)
{
    Snapshot snapshot;
    read_process(pid, 0, descendants, snapshot);
    // What was kept of processes this snapshot no longer found is dropped, so that watching a
    // program that forks short-lived children costs no more memory as time goes on.
    std::set<pid_t> seen;
    for (const ProcessView& p : snapshot.processes)
        seen.insert(p.pid);
    std::erase_if(known_, [&](const auto& entry) { return !seen.contains(entry.first); });
    return snapshot;
}

void KernelView::read_thread(ProcessView& p, Known& known, ThreadView& t, bool& calls_hidden)
{
    Syscall call = read_syscall(p.pid, t.tid);
    if (call.error == EACCES || call.error == EPERM) {
        calls_hidden = true;
        return;
    }
    if (call.error != 0)
        return;
    t.doing = call.kind;
    if (call.kind != Syscall::call)
        return;
    t.call = call.number;
    t.argument = call.argument;
    t.call_name = call_name(call.number, known.abi);
    t.waits = waits_in(t.call_name);
    if (t.waits == Waits::futex) {
        if (!known.symbols)
            known.symbols = Symbols::of(p.pid, t.tid);
        t.variable = known.symbols->covering(call.argument);
    } else if (t.waits == Waits::read) {
        t.reads_terminal = is_terminal(p.pid, call.argument);
    }
}

// Reads one process into `into` and then its children. False, with the reason in `into`, when
// there is nothing to show of it at all.
bool KernelView::read_process(pid_t pid, int depth, bool descendants, Snapshot& into)
{
    Stat stat = read_stat(pid);
    if (stat.error != 0) {
        into.error = stat.error;
        into.path = "/proc/" + std::to_string(pid) + "/stat";
        return false;
    }
    Status status = read_status(pid);
    if (status.error != 0) {
        into.error = status.error;
        into.path = "/proc/" + std::to_string(pid) + "/status";
        return false;
    }
    // A thread's ID names its process too (/proc/TID exists): look at the whole process.
    if (depth == 0 && status.group > 0 && status.group != pid)
        return read_process(status.group, 0, descendants, into);

    ProcessView p;
    p.pid = pid;
    p.depth = depth;
    p.name = stat.comm;
    p.state = stat.state;
    p.parent = stat.parent;
    p.cpu_ticks = stat.ticks;
    p.niceness = stat.niceness;
    p.pending = status.shared_pending;
    p.blocked = status.blocked;
    p.ignored = status.ignored;
    p.caught = status.caught;
    bool others = status.uid != static_cast<long>(geteuid());

    std::vector<pid_t> tids = threads_of(pid);
    if (tids.empty()) {
        p.ended = true;
        into.processes.push_back(std::move(p));
        return true;
    }
    std::vector<pid_t> children;
    Known* process = nullptr;
    bool calls_hidden = false;
    for (pid_t tid : tids) {
        Status thread = read_status(pid, tid);
        if (thread.error != 0)
            continue;  // the thread has ended since the listing
        ThreadView t;
        t.tid = tid;
        t.state = thread.state;
        t.pending = thread.pending;
        t.blocked = thread.blocked;
        t.voluntary = thread.voluntary;
        t.involuntary = thread.involuntary;
        t.kernel_thread = stat.kernel_thread;
        if (descendants)
            for (pid_t child : children_of_thread(pid, tid))
                children.push_back(child);
        if (!ended(t.state) && !t.kernel_thread) {
            if (process == nullptr)
                process = &known(pid, tid, stat.started);
            p.abi = process->abi;
            read_thread(p, *process, t, calls_hidden);
        }
        p.threads.push_back(std::move(t));
    }
    if (p.threads.empty())
        p.ended = true;

    // The command's own name (comm is cut at 15 characters): the last part of argv[0], as a live
    // thread sees it, since the main thread's entry shows none once it has ended (pthread_exit).
    auto live =
        std::find_if(p.threads.begin(), p.threads.end(), [](const ThreadView& t) { return !ended(t.state); });
    std::string command = command_name(pid, live != p.threads.end() ? live->tid : pid);
    if (!command.empty())
        p.name = command;

    // The process as a whole: running if any thread runs, else waiting if one is in an
    // uninterruptible wait, sleeping if one sleeps; stopped when all are; a zombie when only ended
    // threads are left. (The kernel's own process state is its first thread's, which says
    // "zombie" for a program whose main thread has ended while a worker lives on.)
    auto any = [&p](auto test) {
        return std::any_of(
            p.threads.begin(), p.threads.end(), [&](const ThreadView& t) { return test(t.state); });
    };
    if (any([](State s) { return s == State::running; }))
        p.state = State::running;
    else if (any([](State s) { return s == State::waiting; }))
        p.state = State::waiting;
    else if (any([](State s) { return s == State::sleeping || s == State::idle; }))
        p.state = State::sleeping;
    else if (any([](State s) { return s == State::stopped || s == State::traced; }))
        p.state = State::stopped;
    else if (!p.threads.empty())
        p.state = State::zombie;

    if (calls_hidden)
        p.hidden = others ? Hidden::another_user : Hidden::restricted;

    into.processes.push_back(std::move(p));
    if (!descendants)
        return true;
    std::sort(children.begin(), children.end());
    for (pid_t child : children)
        read_process(child, depth + 1, true, into);  // a child that has just ended is simply not shown
    return true;
}

}  // namespace demo
