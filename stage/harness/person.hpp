// How a person runs each of the fourteen to its end, as the table of programs (programs.hpp) says:
// the arguments it is started with, and the key or signal that ends it. The tests and posix-demos
// check both steer a program this way when what they look at is how it ends.
#pragma once

#include "program.hpp"
#include "programs.hpp"

namespace demo {

// Whether it ends with an exit status of its own once a person has done what ends it (a program that
// Ctrl-C kills does not).
bool ends_with_a_status(const Listed& program);

// `launch` with what a person starts the program with: its arguments, input at its end (each Enter
// read is a step on), and its sleeps sped up.
Launch as_a_person_starts(const Listed& program, Launch launch = {});

// What a person does to end it: nothing, Ctrl-C until its handler lets it end, or a kill of its child.
// Gives up when what it waits for does not come within the patience of a wait.
void end_as_a_person(const Listed& program, Program& running);

}  // namespace demo
