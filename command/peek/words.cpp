/*
 * Turns what a snapshot holds into the short phrases the peek view prints: a process state, a
 * signal set, what a thread is doing in a call, and why details or a whole snapshot are missing.
 * Each function stands alone and returns a fresh string. call_words and hidden_words return an
 * empty string where nothing should be said, so callers can leave out that line.
 */
#include "words.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "signals.hpp"

namespace demo {

std::string state_word(State state)
{
    // Idle folds into sleeping, traced into stopped and dead into zombie, so the view uses only
    // five words; any other value gives "unknown".
    switch (state) {
    case State::running:
        return "running";
    case State::sleeping:
    case State::idle:
        return "sleeping";
    case State::waiting:
        return "waiting";
    case State::stopped:
    case State::traced:
        return "stopped";
    case State::zombie:
    case State::dead:
        return "zombie";
    default:
        return "unknown";
    }
}

std::string signal_names(SignalSet set)
{
    std::string names;
    // Signals are checked from 1 to 64 in ascending order, so SIGINT (2) comes before SIGCHLD,
    // separated by single spaces with none at the start.
    for (int sig = 1; sig <= 64; ++sig) {
        if (!set.has(sig))
            continue;
        if (!names.empty())
            names += ' ';
        names += signal_name(sig);
    }
    return names.empty() ? "none" : names;
}

std::string call_words(const ThreadView& t)
{
    if (t.kernel_thread)
        return "kernel thread";
    switch (t.doing) {
    case Syscall::unknown:
    case Syscall::none:
        return {};
    case Syscall::running:
        return "runs";
    case Syscall::call:
        break;
    }
    // Without a name for the call, only its number is shown, for example "in system call 202".
    if (t.call_name == nullptr)
        return "in system call " + std::to_string(t.call);
    switch (t.waits) {
    case Waits::futex: {
        char where[40];
        // The futex address in hex is the fallback when the variable has no name; 40 bytes hold
        // any 64-bit value written this way.
        std::snprintf(where, sizeof where, "0x%llx", static_cast<unsigned long long>(t.argument));
        return "waits on " + t.variable.value_or(where);
    }
    case Waits::sleep:
        return "sleeps";
    case Waits::child:
        return "waits for a child";
    case Waits::signal:
        return "waits for a signal";
    case Waits::read:
        return t.reads_terminal ? "waits for input" : "in read";
    case Waits::other:
        break;
    }
    return "in " + std::string(t.call_name);
}

std::string hidden_words(Hidden hidden)
{
    switch (hidden) {
    case Hidden::nothing:
        break;
    case Hidden::another_user:
        return "what its threads wait in is shown only to the process's owner and to root";
    case Hidden::restricted:
        return "what its threads wait in is hidden from other processes here (the kernel's ptrace "
               "restrictions); run peek as root to see it";
    }
    return {};
}

std::string failure_words(const Snapshot& snapshot)
{
    // gone() decides which error codes mean that the process has vanished.
    if (gone(snapshot.error))
        return "no such process";
    // EACCES counts as hidden by the kernel only when it comes from the stat file; elsewhere it
    // gets the general message with the path and strerror.
    if (snapshot.error == EACCES && snapshot.path.ends_with("/stat"))
        return "not allowed to inspect it (the kernel hides other users' processes here)";
    return "cannot read " + snapshot.path + ": " + std::strerror(snapshot.error);
}

}  // namespace demo
