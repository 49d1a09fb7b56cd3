// The sub-commands of posix-demos: each takes the words after `posix-demos` (its own name first) and
// gives back the exit status.
#pragma once

int tour_main(int argc, char* argv[]);

// posix-demos peek PID [--once]: what the kernel knows of a running program and its children, in
// the program's own terms; redrawn live at a terminal.
int peek_main(int argc, char* argv[]);

// posix-demos trace [--json FILE] [--svg FILE] [--html FILE] PROGRAM [ARGS...]: runs a program with the
// recorder and draws what happened, thread by thread.
int trace_main(int argc, char* argv[]);

// posix-demos check [--json FILE] [--junit FILE] [--weights FILE] DIR... [NAME...]: the tour's checks
// on learners' own programs, found in each DIR (one learner's folder each).
int check_main(int argc, char* argv[]);

// posix-demos step [--seed N | --replay FILE] [--save FILE] [--explore [LIMIT]] PROGRAM [ARGS...]: runs
// a program one thread at a time and lets the learner choose who goes at each synchronisation call.
int step_main(int argc, char* argv[]);
