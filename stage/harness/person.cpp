#include "person.hpp"

#include <csignal>
#include <string>
#include <thread>

namespace demo {

bool ends_with_a_status(const Listed& program)
{
    return program.ending != Listed::Ending::interrupt;
}

Launch as_a_person_starts(const Listed& program, Launch launch)
{
    if (!program.args.empty())
        launch.args.emplace_back(program.args);
    if (program.ending == Listed::Ending::enter)
        launch.input = Stdin::Eof;
    // A handler run of 100 seconds takes 10 ms; elsewhere a second takes 10 ms, and a one-second
    // handoff keeps its order.
    launch.time_scale = program.ending == Listed::Ending::handler ? 10000 : 100;
    return launch;
}

void end_as_a_person(const Listed& program, Program& running)
{
    switch (program.ending) {
    case Listed::Ending::itself:
    case Listed::Ending::enter:
        return;
    case Listed::Ending::interrupt:
        running.signal(SIGINT);
        return;
    case Listed::Ending::handler:
        // Interrupts slower than its handler's runs, so that a poll gets to look between them (one
        // that comes during a run merely waits for its end), until it has ended.
        if (!running.await_caught(SIGINT))
            return;
        for (auto until = Clock::now() + patience(); running.running() && Clock::now() < until;) {
            running.signal(SIGINT);
            std::this_thread::sleep_for(milliseconds(50));
        }
        return;
    case Listed::Ending::child:
        if (pid_t child = running.await_child(); child != 0)
            ::kill(child, SIGTERM);
        return;
    }
}

}  // namespace demo
