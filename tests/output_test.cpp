// What every program that ends with a status of its own owes whoever redirected its output: no
// success when that output never arrived, and one line on standard error that says why. The programs,
// and how a person ends each, come from the table of the fourteen.

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "expect.hpp"
#include "person.hpp"

namespace {

using demo::Listed;

// Where the program's standard output goes: a device that is always full, or nowhere at all.
enum class Lost { Full, Closed };

}  // namespace

namespace demo {
void PrintTo(const Listed& program, std::ostream* out)
{
    *out << program.name;
}
}  // namespace demo

namespace {

class LostOutput : public testing::TestWithParam<Listed> { };

TEST_P(LostOutput, SaysWhyAndEndsWithStatusOne)
{
    const Listed& program = GetParam();
    // ThreadSanitizer's runtime holds back the handler of a program that polls, and keeps one whose
    // main thread has ended alive.
    if (program.ending == Listed::Ending::handler && demo::thread_sanitized())
        GTEST_SKIP() << "its handler does not run under ThreadSanitizer";
    std::string name(program.name);
    for (Lost lost : {Lost::Full, Lost::Closed}) {
        SCOPED_TRACE(name + (lost == Lost::Full ? " > /dev/full" : " >&-"));
        demo::Launch launch = demo::as_a_person_starts(program, {.terminal = false});
        if (lost == Lost::Full)
            launch.output_file = "/dev/full";
        else
            launch.output_closed = true;
        demo::Program p(name, launch);
        demo::end_as_a_person(program, p);
        ASSERT_EQ(p.await_end(), demo::exited(1));
        EXPECT_EQ(p.errors(), name + ": " + std::strerror(lost == Lost::Full ? ENOSPC : EBADF) + "\n");
    }
}

// Those that print on standard output and end with a status of their own.
std::vector<Listed> owing()
{
    std::vector<Listed> found;
    for (const Listed& program : demo::listed)
        if (program.output == Listed::Output::out && demo::ends_with_a_status(program))
            found.push_back(program);
    return found;
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, LostOutput, testing::ValuesIn(owing()),
    [](const testing::TestParamInfo<Listed>& info) { return std::string(info.param.name); });

}  // namespace
