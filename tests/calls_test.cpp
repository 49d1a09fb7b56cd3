// A 32-bit program's calls come in the 32-bit table's numbers, where read is not read: they are
// named from that table, or left unnamed, never named from the 64-bit one. Alone in this file, the
// kernel's 32-bit numbers, which can't share a file with <sys/syscall.h>.

#if defined(__x86_64__) && __has_include(<asm/unistd_32.h>)
#include <asm/unistd_32.h>
#define I386_TABLE 1
// Taken now: a later header may bring the 64-bit numbers under the same names.
namespace i386 {
constexpr long read = __NR_read, close = __NR_close, waitpid = __NR_waitpid, nanosleep = __NR_nanosleep,
               pause = __NR_pause, futex = __NR_futex;
}  // namespace i386
#endif

#include <string>

#include <gtest/gtest.h>

#include "snapshot.hpp"
#include "words.hpp"

namespace {

// A thread found in call `number` of a program with the given table, as the snapshot would give it.
demo::ThreadView in_call(long number, demo::Abi abi)
{
    demo::ThreadView t;
    t.state = demo::State::sleeping;
    t.doing = demo::Syscall::call;
    t.call = number;
    t.call_name = demo::call_name(number, abi);
    t.waits = demo::waits_in(t.call_name);
    return t;
}

TEST(Calls, AThirtyTwoBitProgramsCallsAreNamedFromItsOwnTable)
{
#ifdef I386_TABLE
    struct Case {
        long number;
        const char* words;
    };
    const Case cases[] = {
        {i386::read, "in read"},
        {i386::close, "in close"},
        {i386::waitpid, "waits for a child"},
        {i386::nanosleep, "sleeps"},
        {i386::pause, "waits for a signal"},
        {i386::futex, "waits on 0x0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(demo::call_words(in_call(c.number, demo::Abi::compat32)), c.words) << "call " << c.number;
#else
    GTEST_SKIP() << "this build has no 32-bit table";
#endif
}

TEST(Calls, ANumberNotInTheTableIsShownUnnamed)
{
    for (demo::Abi abi : {demo::Abi::native, demo::Abi::compat32}) {
        EXPECT_EQ(demo::call_words(in_call(-2, abi)), "in system call -2");
        EXPECT_EQ(demo::call_name(100000, abi), nullptr);
    }
}

}  // namespace
