#include "advice.hpp"

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include "../tour/staging.hpp"
#include "person.hpp"
#include "proc.hpp"
#include "program.hpp"
#include "programs.hpp"

namespace check {

namespace {

using demo::Launch;
using demo::Program;

// Output that never arrived is not a success: a program that ends with a status of its own, with its
// standard output on a device that is always full, should say so and end with status 1. Started and
// ended as a person would, as the table of programs says.
void owns_up_to_lost_output(tour::Show& show, const demo::Listed& listed)
{
    std::string name(listed.name);
    Launch launch = demo::as_a_person_starts(listed, {.terminal = false, .output_file = "/dev/full"});
    show.adapt(name, launch);
    Program program(show.executable(name), launch);
    demo::end_as_a_person(listed, program);
    demo::Ending ending = program.await_end();
    show.advise(ending == demo::exited(1) && !program.errors().empty(),
        "with its output lost (here on /dev/full) it " + demo::describe(ending) +
            "; it could say so on standard error and end with status 1");
}

// A child left spinning when its parent is killed is nobody's to end: it could end with its parent.
void child_ends_with_parent(tour::Show& show, const std::string& name, Launch launch)
{
    show.adapt(name, launch);
    Program parent(show.executable(name), launch);
    pid_t child = parent.await_child();
    if (child == 0)
        return;  // the scene saw its child; nothing to advise on here
    parent.signal(SIGKILL);
    // A second is what a child ending with its parent needs, many times over.
    bool gone = demo::await_process(
        child, [](const demo::Stat& stat) { return demo::ended(stat.state); }, "", std::chrono::seconds(1))
                    .ok;
    show.advise(gone,
        "its child lived on after the parent was killed; it could end with its parent "
        "(prctl PR_SET_PDEATHSIG in the child)");
}

}  // namespace

void advise_on(tour::Show& show, const std::string& name)
{
    const demo::Listed* listed = demo::listed_as(name);
    // ThreadSanitizer's runtime keeps interrupt_release alive and holds interrupt_tally's handler back.
    bool handlers_run =
        listed != nullptr && (listed->ending != demo::Listed::Ending::handler || !demo::thread_sanitized());
    if (listed != nullptr && listed->output == demo::Listed::Output::out &&
        demo::ends_with_a_status(*listed) && handlers_run)
        owns_up_to_lost_output(show, *listed);
    if (name == "child_exit_notice") {
        child_ends_with_parent(show, name, {.terminal = false});
    }
    if (name == "interrupt_child") {
        // Started with SIGCHLD ignored, as some shells and services start programs, the wait learns
        // nothing of the child's end: the lesson is lost unless the program sets it back.
        Launch ignoring{.terminal = false, .ignored = {SIGCHLD}};
        show.adapt(name, ignoring);
        Program parent(show.executable(name), ignoring);
        demo::Ending ending = parent.await_end();
        show.advise(ending == demo::exited(0) && parent.errors() == "Child term due to: Interrupt\n",
            "started with SIGCHLD ignored it " + demo::describe(ending) +
                (parent.errors().empty() ? " and reported nothing" : "") +
                "; it could set SIGCHLD back to its default action before the fork, so that the wait "
                "still tells what ended the child");
        child_ends_with_parent(show, name, {.terminal = false, .ignored = {SIGINT}});
    }
}

}  // namespace check
