// What the view calls what the kernel knows: a state, a call, a set of signals, and why something
// is not shown.
#pragma once

#include <string>

#include "snapshot.hpp"

namespace demo {

// The state as a word: running, sleeping, waiting (uninterruptible), stopped, zombie.
std::string state_word(State state);

// The signals of a set by name, "SIGINT SIGCHLD", or "none".
std::string signal_names(SignalSet set);

// What a thread is doing, in words: "runs", "sleeps", "waits on semaphore", "waits for input",
// "waits for a child", "in poll"; empty when it is not in a call (stopped in its own code) or what
// it is in was not read.
std::string call_words(const ThreadView& thread);

// Why the calls of a process's threads are not shown; empty when they are.
std::string hidden_words(Hidden hidden);

// Why a snapshot has nothing to show: "no such process", ...
std::string failure_words(const Snapshot& snapshot);

}  // namespace demo
