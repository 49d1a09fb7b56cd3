// Signals by name, as a transcript, a failure and a view say them.
#pragma once

#include <string>

namespace demo {

// A signal by its name, "SIGINT"; the two below SIGRTMIN by what the C library uses them for.
std::string signal_name(int sig);

}  // namespace demo
