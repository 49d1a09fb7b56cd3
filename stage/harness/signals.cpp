#include "signals.hpp"

#include <csignal>
#include <cstring>

namespace demo {

std::string signal_name(int sig)
{
    // The two below SIGRTMIN belong to the C library's thread support (cancellation, and making
    // set*id calls reach every thread): a threaded program has a handler for them.
    if (sig == SIGRTMIN - 2)
        return "SIGCANCEL (C library)";
    if (sig == SIGRTMIN - 1)
        return "SIGSETXID (C library)";
    if (sig >= SIGRTMIN && sig <= SIGRTMAX)
        return sig == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
    const char* abbrev = sigabbrev_np(sig);
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

}  // namespace demo
