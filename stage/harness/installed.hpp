// Where things are found at run time, relative to the running executable (/proc/self/exe), so that
// the same binary works in the build tree, in an install prefix and in a package unpacked anywhere.
// The programs are beside it (posix-demos sits in bin/ with them) or, for an executable elsewhere in
// the build tree such as a test, in ../bin; the time-scaling library sits at a fixed place relative to
// the programs' folder. Both throw std::runtime_error naming what is missing and where it was looked
// for.
#pragma once

#include <string>
#include <string_view>

namespace demo {

std::string executable_dir();
std::string program_path(std::string_view name);
std::string timescale_path();

// Whether the programs were built with ThreadSanitizer, whose runtime changes two things they
// show: it runs a signal handler only once the program next calls into the C library (a busy poll
// never does), and its own thread keeps a process alive after its main thread has ended.
bool thread_sanitized();

}  // namespace demo
