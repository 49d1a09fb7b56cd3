#include "advice.hpp"

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include "../tour/staging.hpp"
#include "proc.hpp"
#include "program.hpp"

namespace check {

namespace {

using demo::Launch;
using demo::Program;

// Output that never arrived is not a success: a program that ends by itself, with its standard output
// on a device that is always full, should say so and end with status 1.
void owns_up_to_lost_output(const std::string& name, Launch launch, const std::function<void(Program&)>& end)
{
    launch.terminal = false;
    launch.output_file = "/dev/full";
    launch.time_scale = tour::playing_at(name, launch.time_scale);
    launch.output_cap = tour::output_cap(name);
    Program program(tour::cast_as(name), launch);
    end(program);
    demo::Ending ending = program.await_end();
    tour::advise(ending == demo::exited(1) && !program.errors().empty(),
        "with its output lost (here on /dev/full) it " + demo::describe(ending) +
            "; it could say so on standard error and end with status 1");
}

// A child left spinning when its parent is killed is nobody's to end: it could end with its parent.
void child_ends_with_parent(const std::string& name, const Launch& launch)
{
    Program parent(tour::cast_as(name), launch);
    pid_t child = parent.await_child();
    if (child == 0)
        return;  // the scene saw its child; nothing to advise on here
    parent.signal(SIGKILL);
    // A second is what a child ending with its parent needs, many times over.
    bool gone = demo::await_process(
        child, [](const demo::Stat& stat) { return demo::ended(stat.state); }, "", std::chrono::seconds(1))
                    .ok;
    tour::advise(gone,
        "its child lived on after the parent was killed; it could end with its parent "
        "(prctl PR_SET_PDEATHSIG in the child)");
}

void nothing_to_end(Program&) { }

void interrupt_once(Program& program)
{
    if (program.await_caught(SIGINT))
        program.signal(SIGINT);
}

// Interrupts slower than its handler's runs, so that the poll gets to look between them, until it ends.
void interrupt_until_it_ends(Program& program)
{
    if (!program.await_caught(SIGINT))
        return;
    for (auto until = demo::Clock::now() + demo::patience();
         program.running() && demo::Clock::now() < until;) {
        program.signal(SIGINT);
        std::this_thread::sleep_for(demo::milliseconds(50));
    }
}

void end_the_child(Program& program)
{
    if (pid_t child = program.await_child(); child != 0)
        kill(child, SIGTERM);
}

}  // namespace

void advise_on(const std::string& name)
{
    if (name == "unguarded_tally" || name == "guarded_tally")
        owns_up_to_lost_output(name, {}, nothing_to_end);
    if (name == "show_niceness")
        owns_up_to_lost_output(name, {.args = {"0"}}, nothing_to_end);
    if (name == "wait_wake_handoff" || name == "renice_self")
        owns_up_to_lost_output(name, {.time_scale = 100}, nothing_to_end);
    if (name == "enter_gate")
        owns_up_to_lost_output(name, {.input = demo::Stdin::Eof}, nothing_to_end);
    // ThreadSanitizer's runtime keeps interrupt_release alive and holds interrupt_tally's handler back.
    if (name == "interrupt_release" && !demo::thread_sanitized())
        owns_up_to_lost_output(name, {}, interrupt_once);
    if (name == "interrupt_tally" && !demo::thread_sanitized())
        owns_up_to_lost_output(name, {.time_scale = 10000}, interrupt_until_it_ends);
    if (name == "child_exit_notice") {
        owns_up_to_lost_output(name, {}, end_the_child);
        child_ends_with_parent(name, {.terminal = false});
    }
    if (name == "interrupt_child") {
        // Started with SIGCHLD ignored, as some shells and services start programs, the wait learns
        // nothing of the child's end: the lesson is lost unless the program sets it back.
        Program parent(tour::cast_as(name), {.terminal = false, .ignored = {SIGCHLD}});
        demo::Ending ending = parent.await_end();
        tour::advise(ending == demo::exited(0) && parent.errors() == "Child term due to: Interrupt\n",
            "started with SIGCHLD ignored it " + demo::describe(ending) +
                (parent.errors().empty() ? " and reported nothing" : "") +
                "; it could set SIGCHLD back to its default action before the fork, so that the wait "
                "still tells what ended the child");
        child_ends_with_parent(name, {.terminal = false, .ignored = {SIGINT}});
    }
}

}  // namespace check
