// The model of a traced run, built from records made by hand (no program runs): each line printed
// once, each thread and process in a lane of its own, each cause credited once and marked when it is
// a guess, failures told as failures; and the chart drawn from it, at 80 columns.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model.hpp"
#include "text.hpp"
#include "views.hpp"
#include "words.hpp"

namespace {

using namespace demo::trace;

// Serves as the recording's process id and as the default tid and pid of every Step, so a step
// that names neither is told in the lane the expected rows call main.
constexpr pid_t main_pid = 100;

// One record, as the recorder would append it; unnamed fields are zero.
struct Step {
    Call call;
    // A thread of main sets only tid; a step in a child process sets both tid and pid to the
    // child's id, as the fork and spawn test does with 200, 300 and 400.
    pid_t tid = main_pid;
    pid_t pid = 0;  // 0: main's
    std::int32_t number = 0;
    std::uint64_t object = 0;
    std::int64_t value = 0, extra = 0;
    std::string text = {};
    std::uint16_t flags = 0;
    // A length above the text's size says the print was longer than the record holds: the
    // long-print cases give 68 bytes of text with a length of 72, finished by a PrintMore, or with
    // 100, leaving 32 bytes told as not recorded.
    std::uint32_t length = 0;  // 0: the text's
};

// A run of these steps, a millisecond apart, ended with status 0; objects renamed as given.
Model modelled(const std::vector<Step>& steps,
    std::initializer_list<std::pair<std::uint64_t, const char*>> names = {}, End end = {false, 0, 0})
{
    Recording run;
    run.exe = "/nonexistent/prog";
    run.pid = main_pid;
    // Each record is 1'000'000 after the one before, a millisecond: the first lands at start plus
    // 1 ms and the n-th at start plus n ms, which is how the tests below predict waits such as
    // "after 3 ms" from record positions.
    run.start = 1'000'000'000;
    std::int64_t time = run.start;
    for (const Step& step : steps) {
        Record record{};
        // Sequence numbers start at 1 and follow the order of the steps, whatever their thread.
        record.seq = run.records.size() + 1;
        record.time = time += 1'000'000;
        record.tid = step.tid;
        record.pid = step.pid != 0 ? step.pid : main_pid;
        record.call = step.call;
        record.flags = step.flags;
        record.number = step.number;
        record.object = step.object;
        record.value = step.value;
        record.extra = step.extra;
        // The copy is clipped to the record's fixed text buffer, and the rest of the buffer stays
        // as the value-initialization above left it; a longer text is cut without notice.
        std::memcpy(record.text, step.text.data(), std::min(step.text.size(), sizeof record.text));
        // The length comes from the whole text, not the clipped copy, so a text longer than the
        // buffer still reports its full size unless the step sets its own.
        record.length = step.length != 0 ? step.length : static_cast<std::uint32_t>(step.text.size());
        run.records.push_back(record);
    }
    // The end always lands 1 ms after the last record, replacing any time the caller put in end;
    // with no steps it is start plus 1 ms.
    end.time = time + 1'000'000;
    Model model = build(run, "prog", end);
    // The model names objects by their address in hex, such as "0x10"; each pair replaces entries
    // equal to that exact lowercase string, so 0x10 with "sem" turns "0x10" into "sem", and an
    // address the records never used changes nothing.
    for (auto [address, name] : names) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(address));
        std::replace(model.objects.begin(), model.objects.end(), std::string(hex), std::string(name));
    }
    return model;
}

// Every event as "lane: words", in time order.
std::vector<std::string> told_rows(const Model& model)
{
    std::vector<std::string> rows;
    for (const Event& event : model.events)
        rows.push_back(lane_brief(model, event.lane) + ": " + told(model, event));
    return rows;
}

// Succeeds when the expected parts are found in order, each as a substring of a later row than the
// part before it; rows in between are skipped, so a list need not name every event.
testing::AssertionResult tells(const Model& model, const std::vector<std::string>& expected)
{
    std::vector<std::string> rows = told_rows(model);
    std::size_t at = 0;
    for (const std::string& part : expected) {
        while (at < rows.size() && rows[at].find(part) == std::string::npos)
            ++at;
        if (at == rows.size()) {
            std::string all;
            for (const std::string& row : rows)
                all += "  " + row + "\n";
            return testing::AssertionFailure() << "\"" << part << "\" does not follow in:\n" << all;
        }
        // Moving past the matched row means two equal parts need two rows, and no single row can
        // satisfy two parts.
        ++at;
    }
    return testing::AssertionSuccess();
}

// Counts rows, not occurrences: a row holding the part twice counts once, and the part may match
// anywhere in the row, the lane name included.
std::size_t count_of(const Model& model, const std::string& part)
{
    std::vector<std::string> rows = told_rows(model);
    return static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(),
        [&](const std::string& row) { return row.find(part) != std::string::npos; }));
}

// main creates a thread (tid, number token) running 0x500, and it starts.
std::vector<Step> created(pid_t tid, std::int64_t token, std::uint64_t handle)
{
    // The handle in value is what a later JoinBegin or JoinEnd names to join this thread; the
    // expected rows call the first thread created thread 2, the next thread 3, and so on.
    return {{.call = Call::ThreadCreate,
                .object = 0x500,
                .value = static_cast<std::int64_t>(handle),
                .extra = token},
        {.call = Call::ThreadStart,
            .tid = tid,
            .object = 0x500,
            .value = static_cast<std::int64_t>(handle),
            .extra = token}};
}

// Takes its left side by value and appends to it, so steps = steps + more builds a new list each
// time; the tests chain created() with further steps this way.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Model, EveryLineIsPrintedOnceInOrder)
{
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::string> lines;
    };
    // A 68-byte line: with a length of 72 the PrintMore brings the other 4 bytes "yy\nz", so the
    // first line is 68 x's then "yy"; with a length of 100 the next record is a Yield, not a
    // PrintMore, and 100 - 68 = 32 bytes are told as not recorded.
    const std::string sixty_eight(68, 'x');
    const Case cases[] = {
        {"two lines in one printf", {{.call = Call::Print, .number = 1, .text = "tick\ntock\n"}},
            {"main: prints: tick", "main: prints: tock"}},
        {"a line in pieces, then lines in one write",
            {{.call = Call::Print, .number = 1, .text = "a"},
                {.call = Call::Print, .number = 1, .text = "b\nc"},
                {.call = Call::Print, .number = 1, .text = "\n\nd\n"}},
            {"main: prints: ab", "main: prints: c", "main: prints: (an empty line)", "main: prints: d"}},
        {"a long print and its continuation",
            {{.call = Call::Print, .number = 1, .text = sixty_eight, .length = 72},
                {.call = Call::PrintMore, .number = 1, .text = "yy\nz", .length = 4},
                {.call = Call::Print, .number = 1, .text = "\n"}},
            {"main: prints: " + sixty_eight + "yy", "main: prints: z"}},
        {"a long print whose rest was lost",
            {{.call = Call::Print, .number = 1, .text = sixty_eight, .length = 100}, {.call = Call::Yield}},
            {"main: prints: " + sixty_eight + "… (+32 bytes not recorded)"}},
        {"stdout and stderr apart",
            {{.call = Call::Print, .number = 1, .text = "out "},
                {.call = Call::Print, .number = 2, .text = "err\n"},
                {.call = Call::Print, .number = 1, .text = "more\n"}},
            {"main: prints: out more", "main: prints to stderr: err"}},  // at the time each line began
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Model model = modelled(c.steps);
        EXPECT_TRUE(tells(model, c.lines));
        // Counting every row with ": prints" against the expected lines means no line may be told
        // twice or split across two rows; a stderr line still counts, since "prints to stderr"
        // contains ": prints".
        std::size_t prints = count_of(model, ": prints");
        EXPECT_EQ(prints, c.lines.size());
    }
}

TEST(Model, EveryProcessAndThreadHasItsOwnLane)
{
    // main vforks 200, which execs ls; then posix_spawns 300 (ls again); then forks 400.
    Model model = modelled({
        {.call = Call::ProcessStart},
        {.call = Call::ForkBegin, .number = Vfork},
        {.call = Call::ExecBegin, .tid = 200, .pid = 200, .text = "/bin/ls"},
        {.call = Call::ProcessStart, .tid = 200, .pid = 200, .number = Vfork, .value = main_pid},
        {.call = Call::Image, .tid = 200, .pid = 200, .text = "/bin/ls"},
        {.call = Call::ForkEnd, .number = Vfork, .value = 200},
        {.call = Call::ForkBegin, .number = Spawn, .text = "/bin/ls"},
        {.call = Call::ProcessStart, .tid = 300, .pid = 300, .number = Spawn, .value = main_pid},
        {.call = Call::Image, .tid = 300, .pid = 300, .text = "/bin/ls"},
        {.call = Call::ForkEnd, .number = Spawn, .value = 300},
        {.call = Call::Print, .tid = 300, .pid = 300, .number = 1, .text = "file\n"},
        {.call = Call::ForkBegin, .number = Fork},
        {.call = Call::ProcessStart, .tid = 400, .pid = 400, .number = Fork, .value = main_pid},
        {.call = Call::ForkEnd, .number = Fork, .value = 400},
        {.call = Call::Print, .number = 1, .text = "parent\n"},
    });
    // Main and the three children: the exec in child 200 loads ls into that child's lane rather
    // than adding a lane.
    ASSERT_EQ(model.lanes.size(), 4U);
    EXPECT_TRUE(tells(model,
        {"main: vforks child 200", "child 200: starts, vforked by main", "child 200: runs ls",
            "main: spawns child 300", "child 300: starts, spawned by main", "child 300: runs ls",
            "child 300: prints: file", "main: forks child 400", "child 400: starts, forked by main",
            "main: prints: parent"}));
    EXPECT_EQ(count_of(model, "child 200: starts"), 1U);  // the exec is no second start
    // Lane 2 is the third lane, child 300, named after the image its Image record loaded.
    EXPECT_EQ(lane_name(model, 2), "child 300 (ls)");
    EXPECT_EQ(model.events[model.causes.front().to].lane, 1U);  // the vfork made child 200
}

// An exec is the same process running another program, told by the program it loaded.
TEST(Model, AnExecRunsAnotherProgramInTheSameLane)
{
    // The failed exec leaves main running prog; the second exec's ProcessStart and Image stay in
    // main's single lane, and the image path's last part, again, names what main then runs.
    Model model = modelled({
        {.call = Call::ProcessStart},
        {.call = Call::ExecBegin, .text = "no-such-program"},
        {.call = Call::ExecFail, .number = ENOENT, .text = "no-such-program", .flags = Failed},
        {.call = Call::ExecBegin, .text = "/proc/self/exe"},
        {.call = Call::ProcessStart},
        {.call = Call::Image, .text = "/usr/bin/again"},
        {.call = Call::Print, .number = 1, .text = "again\n"},
    });
    ASSERT_EQ(model.lanes.size(), 1U);
    EXPECT_TRUE(tells(model,
        {"main: starts prog", "main: exec of no-such-program fails: ENOENT", "main: runs again",
            "main: prints: again"}));
    // The ProcessStart after the exec is not told as a second start, so "starts" appears in
    // exactly one row.
    EXPECT_EQ(count_of(model, "starts"), 1U);
    EXPECT_EQ(model.events.back().image, 1U);  // what follows has the new image's names
}

TEST(Model, AThreadIdUsedAgainIsANewThread)
{
    // Tid 101 ends after token 1 and is created again with token 2 and the same handle; the model
    // must open a fresh lane for it rather than resume the ended one, and the final Exit from tid
    // 101 with number -1 is told in that new lane.
    Model model = modelled(created(101, 1, 0xa1) +
        std::vector<Step>{{.call = Call::ThreadEnd, .tid = 101, .object = 0x500}} + created(101, 2, 0xa1) +
        std::vector<Step>{{.call = Call::Print, .tid = 101, .number = 1, .text = "second\n"},
            {.call = Call::ThreadExit}, {.call = Call::ThreadEnd, .tid = 101, .object = 0x500},
            {.call = Call::Exit, .tid = 101, .number = -1}});
    // The C library's exit after the last thread's routine returned is still that thread's.
    ASSERT_EQ(model.lanes.size(), 3U);
    EXPECT_TRUE(tells(model,
        {"main: creates thread 2", "thread 2: returns", "main: creates thread 3", "thread 3: starts",
            "thread 3: prints: second", "thread 3: the process ends"}));
    // The first thread reached ThreadEnd without a ThreadExit, so it is marked as having returned.
    EXPECT_EQ(model.lanes[1].death, Death::Returned);
    // The two lanes for tid 101 do not overlap: the first ends before the second starts.
    EXPECT_LT(model.lanes[1].end, model.lanes[2].start);
}

TEST(Model, FiveHundredThreadsStayApart)
{
    // 1,000 creation steps, then a print and an end for each thread, then a join of each by its
    // handle, 0xa000 to 0xa000 + 499: 3,000 steps in all.
    std::vector<Step> steps;
    for (int i = 0; i < 500; ++i)
        steps = steps + created(101 + i, i + 1, 0xa000 + i);
    for (int i = 0; i < 500; ++i)
        steps = steps +
            std::vector<Step>{{.call = Call::Print, .tid = 101 + i, .number = 1, .text = "hello\n"},
                {.call = Call::ThreadEnd, .tid = 101 + i, .object = 0x500}};
    for (int i = 0; i < 500; ++i)
        steps = steps +
            std::vector<Step>{
                {.call = Call::JoinBegin, .value = 0xa000 + i}, {.call = Call::JoinEnd, .value = 0xa000 + i}};
    Model model = modelled(steps);
    // One lane per thread plus main's; lane 500, the last, holds the 500th thread, told as thread
    // 501.
    ASSERT_EQ(model.lanes.size(), 501U);
    EXPECT_EQ(lane_brief(model, 500), "thread 501");
    // The joins are told in the order they were made, from the first thread created to the last.
    EXPECT_TRUE(tells(model, {"main: joins thread 2", "main: joins thread 3", "main: joins thread 501"}));
    // The chart folds them as many threads doing the same, and each of its lines fits.
    std::string chart = demo::trace::chart(model);
    // The grouping phrase for many threads must appear, while the phrase for one row repeated 500
    // times must not.
    EXPECT_NE(chart.find("500 threads in turn"), std::string::npos) << chart;
    EXPECT_EQ(chart.find("× 500 in all: the row above, until"), std::string::npos) << chart;
}

TEST(Model, ACauseIsCreditedOnceAndAGuessSaysSo)
{
    // Threads 2 and 3 each post once while main waits; main takes once, then once more.
    std::vector<Step> both = created(101, 1, 0xa1) + created(102, 2, 0xa2);
    // Both posts leave the count above zero (1, then 2), so either could be the one main took; the
    // expected row names the first poster, thread 2, marked "probably". Main waits at the fifth
    // record and takes at the eighth, 3 ms later.
    Model one_taker = modelled(both +
            std::vector<Step>{
                {.call = Call::SemWait, .object = 0x10},
                {.call = Call::SemPost, .tid = 101, .object = 0x10, .value = 1},
                {.call = Call::SemPost, .tid = 102, .object = 0x10, .value = 2},
                {.call = Call::SemTake, .object = 0x10, .value = 1, .flags = Waited},
            },
        {{0x10, "sem"}});
    EXPECT_TRUE(tells(one_taker, {"main: takes sem after 3 ms, probably posted by thread 2"}));

    // Every post reads back 0, so a waiter took it at once and each take can be tied to one post.
    // Main waits at record 5 and takes at 8 (3 ms); thread 2 waits at 6 and takes at 10 (4 ms);
    // main waits again at 11 and takes at 12 (1 ms) with no post recorded.
    Model two_takers = modelled(both +
            std::vector<Step>{
                {.call = Call::SemWait, .object = 0x10}, {.call = Call::SemWait, .tid = 101, .object = 0x10},
                {.call = Call::SemPost, .tid = 102, .object = 0x10, .value = 0},
                {.call = Call::SemTake, .object = 0x10, .value = 0, .flags = Waited},
                {.call = Call::SemPost, .tid = 102, .object = 0x10, .value = 0},
                {.call = Call::SemTake, .tid = 101, .object = 0x10, .value = 0, .flags = Waited},
                {.call = Call::SemWait, .object = 0x10},
                {.call = Call::SemTake,
                    .object = 0x10,
                    .value = 0,
                    .flags = Waited},  // its post was not recorded
            },
        {{0x10, "sem"}});
    EXPECT_TRUE(tells(two_takers,
        {"main: takes sem after 3 ms, posted by thread 3",
            "thread 2: takes sem after 4 ms, posted by thread 3"}));
    EXPECT_EQ(count_of(two_takers, "posted by"), 2U);  // the third take had no recorded post
    EXPECT_TRUE(tells(two_takers, {"main: takes sem after 1 ms"}));
    // Each post was read back as 0: a waiter had taken it already, so no "(now 0)" is told as the
    // post's result; where the take was seen, the post names its taker, and a guess names none.
    EXPECT_TRUE(
        tells(two_takers, {"thread 3: posts sem, taken by main", "thread 3: posts sem, taken by thread 2"}));
    EXPECT_EQ(count_of(two_takers, "(now 0)"), 0U);
    EXPECT_TRUE(tells(one_taker, {"thread 2: posts sem (now 1)", "thread 3: posts sem (now 2)"}));
    // Posts that left a positive count name no taker, since no take can be tied to them.
    EXPECT_EQ(count_of(one_taker, "taken by"), 0U);

    // The last unlock before a waiter takes a mutex is the one that let it go.
    Model lock = modelled(created(101, 1, 0xa1) +
            std::vector<Step>{
                {.call = Call::MutexTake, .object = 0x20},
                {.call = Call::MutexWait, .tid = 101, .object = 0x20},
                {.call = Call::MutexRelease, .object = 0x20},
                {.call = Call::MutexTake, .tid = 101, .object = 0x20, .flags = Waited},
            },
        {{0x20, "m"}});
    // Thread 2 waits at the fourth record and takes at the sixth, 2 ms later, and main's release
    // in between is credited.
    EXPECT_TRUE(tells(
        lock, {"thread 2: waits on m (main holds it)", "thread 2: takes m after 2 ms, released by main"}));
}

TEST(Model, FailedCallsAreToldAsFailures)
{
    // Thread 2's take of robust carries EOWNERDEAD without the Failed flag and is still told as a
    // take, from a dead owner; the other three calls with error numbers carry Failed and are told
    // as failures.
    Model model = modelled(created(101, 1, 0xa1) +
            std::vector<Step>{
                {.call = Call::MutexTake, .object = 0x20},
                {.call = Call::MutexFail, .number = EDEADLK, .object = 0x20, .flags = Failed},
                {.call = Call::MutexTake, .tid = 101, .number = EOWNERDEAD, .object = 0x30},
                {.call = Call::SemWait, .tid = 101, .object = 0x10},
                {.call = Call::SemFail, .tid = 101, .number = EINTR, .object = 0x10, .flags = Failed},
                {.call = Call::MutexRelease, .tid = 101, .number = EPERM, .object = 0x20, .flags = Failed},
            },
        {{0x20, "m"}, {0x30, "robust"}, {0x10, "sem"}});
    EXPECT_TRUE(tells(model,
        {"main: takes m", "main: fails to take m: EDEADLK, it already holds it",
            "thread 2: takes robust from an owner that died (EOWNERDEAD)",
            "thread 2: stops waiting on sem: EINTR", "thread 2: fails to release m: EPERM"}));
    // Main's failed relock is told only as a failure, not as a second take.
    EXPECT_EQ(count_of(model, "main: takes m"), 1U);
    // main still holds m once, from its first take.
    auto holds = std::count_if(model.spans.begin(), model.spans.end(),
        [&](const Span& s) { return s.doing == Doing::Holds && s.lane == 0; });
    EXPECT_EQ(holds, 1);
}

TEST(Model, ALongjmpOutOfAHandlerEndsTheHandler)
{
    struct Case {
        const char* what;
        std::vector<Step> steps;
        const char* left;
    };
    // In the first case the recorder wrote HandlerLeft; in the second nothing marks the exit, and
    // the Yield, the first record without the InHandler flag, shows main already out of the
    // handler. SI_KERNEL as the source is told as the terminal.
    const Case cases[] = {
        {"recorded",
            {{.call = Call::HandlerStart, .number = SIGINT, .object = 0x40, .extra = SI_KERNEL},
                {.call = Call::HandlerLeft, .number = SIGINT, .object = 0x40, .value = 1},
                {.call = Call::Print, .number = 1, .text = "back in main\n"}},
            "main: leaves SIGINT handler on_int by siglongjmp"},
        {"seen from the next record outside it",
            {{.call = Call::HandlerStart, .number = SIGINT, .object = 0x40, .extra = SI_KERNEL},
                {.call = Call::Print, .number = 1, .text = "inside\n", .flags = InHandler},
                {.call = Call::Yield}, {.call = Call::Print, .number = 1, .text = "back in main\n"}},
            "main: is out of SIGINT handler on_int without its return (probably siglongjmp)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Model model = modelled(c.steps, {{0x40, "on_int"}});
        EXPECT_TRUE(tells(model,
            {"main: in SIGINT handler on_int, from the terminal (Ctrl-C)", c.left,
                "main: prints: back in main"}));
        // The handler is the only span: neither the prints nor the yield open one.
        ASSERT_EQ(model.spans.size(), 1U);
        const Span& handler = model.spans.front();
        EXPECT_EQ(handler.doing, Doing::Handler);
        EXPECT_LT(handler.end, model.events.back().at);  // it ended before the print
    }
}

// Splits on '\n' without a last empty piece after a trailing newline; a text with no newline comes
// back as one line, and an empty text as none, while "\n\n" gives two empty lines.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        lines.push_back(text.substr(from, end - from));
        from = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Widths come from text::width rather than size(), since the chart draws characters such as ×, …
// and ↻ that take more than one byte each.
testing::AssertionResult fits(const std::string& chart, std::size_t width)
{
    for (const std::string& line : lines_of(chart))
        if (text::width(line) > width)
            return testing::AssertionFailure() << "a line of " << text::width(line) << " columns:\n"
                                               << line << "\nin:\n"
                                               << chart;
    return testing::AssertionSuccess();
}

TEST(Chart, FoldedRowsSayTheirNumbersVary)
{
    // Four threads with handles 0xa1 to 0xa4 are joined in turn, so the four join rows differ only
    // in their numbers.
    std::vector<Step> steps =
        created(101, 1, 0xa1) + created(102, 2, 0xa2) + created(103, 3, 0xa3) + created(104, 4, 0xa4);
    for (int i = 0; i < 4; ++i)
        steps = steps + std::vector<Step>{{.call = Call::ThreadEnd, .tid = 101 + i, .object = 0x500}};
    for (int i = 0; i < 4; ++i)
        steps = steps +
            std::vector<Step>{
                {.call = Call::JoinBegin, .value = 0xa1 + i}, {.call = Call::JoinEnd, .value = 0xa1 + i}};
    // Thread 2 prints the same "tick" five times in a row, which the chart must fold with its
    // count.
    for (int i = 0; i < 5; ++i)
        steps = steps + std::vector<Step>{{.call = Call::Print, .tid = 101, .number = 1, .text = "tick\n"}};
    Model model = modelled(steps);
    std::string chart = demo::trace::chart(model, {.width = 200});
    EXPECT_NE(chart.find("joins thread 2"), std::string::npos) << chart;
    EXPECT_NE(chart.find("each time with its own numbers"), std::string::npos) << chart;
    EXPECT_NE(chart.find("joins thread 5"), std::string::npos) << chart;  // the last is named
    // The same line printed five times folds as exactly that.
    EXPECT_NE(chart.find("× 5 in all: the row above, until"), std::string::npos) << chart;

    // A child that stopped, went on and ended: three notices, never one repeated.
    std::vector<Step> notices{{.call = Call::ProcessStart, .tid = 200, .pid = 200, .value = main_pid}};
    // The three SIGCHLD handler runs for child 200 differ only in their code, stopped, continued
    // and killed; each must be told, and none folded as a repeat marked with ↻.
    for (int code : {CLD_STOPPED, CLD_CONTINUED, CLD_KILLED})
        notices = notices +
            std::vector<Step>{
                {.call = Call::HandlerStart, .number = SIGCHLD, .object = 0x40, .value = 200, .extra = code},
                {.call = Call::Print, .number = 1, .text = "CHILD\n", .flags = InHandler},
                {.call = Call::HandlerEnd, .number = SIGCHLD, .object = 0x40}};
    std::string told = demo::trace::chart(modelled(notices), {.width = 200});
    for (const char* notice : {"child 200 stopped", "child 200 continued", "child 200 was ended by a signal"})
        EXPECT_NE(told.find(notice), std::string::npos) << notice << " is missing from:\n" << told;
    EXPECT_EQ(told.find("↻"), std::string::npos) << told;
}

TEST(Chart, EveryLineFitsAndLaneHeadersSayWhoEachThreadIs)
{
    std::vector<Step> steps{{.call = Call::ProcessStart}};
    steps = steps +
        std::vector<Step>{{.call = Call::ThreadCreate, .object = 0x600, .value = 0xa1, .extra = 1},
            {.call = Call::ThreadStart, .tid = 101, .object = 0x600, .value = 0xa1, .extra = 1},
            {.call = Call::ThreadCreate, .object = 0x700, .value = 0xa2, .extra = 2},
            {.call = Call::ThreadStart, .tid = 102, .object = 0x700, .value = 0xa2, .extra = 2},
            {.call = Call::Print, .tid = 101, .number = 1, .text = std::string(60, 'w') + "\n"},
            {.call = Call::Print, .tid = 102, .number = 1, .text = "odd Thr: 1\n"}};
    Model model = modelled(steps, {{0x600, "evenCountThread"}, {0x700, "oddCountThread"}});
    // A large drop count, expected with thousands separators as 24,809,801.
    model.dropped = 24'809'801;
    // With this title and a 60-character print, the chart must still keep every line within the 80
    // columns that fits checks.
    model.title = "even_odd_turns with a title long enough that it has to be wrapped to fit the screen";
    model.scale = 100;
    std::string chart = demo::trace::chart(model);
    EXPECT_TRUE(fits(chart, 80));
    // Lane headers carry the names given to the thread routines 0x600 and 0x700, not their
    // addresses.
    EXPECT_NE(chart.find("evenCountThread"), std::string::npos) << chart;
    EXPECT_NE(chart.find("oddCountThread"), std::string::npos) << chart;
    EXPECT_NE(chart.find("24,809,801 events were not recorded"), std::string::npos) << chart;
}

// A scene's chart cut short keeps the steps of its lesson, folds the loops around them, and points
// to no file it was not told of.
TEST(Chart, AShortChartKeepsTheLesson)
{
    // The semaphore starts at 1, so thread 2 can greet 40 times, taking and posting it each time,
    // between main's ReadBegin and its ReadEnd.
    std::vector<Step> steps{
        {.call = Call::ProcessStart}, {.call = Call::SemInit, .object = 0x10, .value = 1}};
    steps = steps + created(101, 1, 0xa1) + std::vector<Step>{{.call = Call::ReadBegin}};
    // Each greeting appends three steps, so greetings(40) adds 120; the lambda captures steps by
    // reference to extend it.
    auto greetings = [&](int times) {
        for (int i = 0; i < times; ++i)
            steps = steps +
                std::vector<Step>{{.call = Call::SemTake, .tid = 101, .object = 0x10},
                    {.call = Call::Print, .tid = 101, .number = 1, .text = "Hello from da thread!\n"},
                    {.call = Call::SemPost, .tid = 101, .object = 0x10, .value = 1}};
    };
    greetings(40);
    // The lesson itself: main reads Enter, takes the semaphore, reads again while thread 2 waits,
    // then posts and lets thread 2 take it.
    steps = steps +
        std::vector<Step>{{.call = Call::ReadEnd, .value = 1, .text = "\n"},
            {.call = Call::SemTake, .object = 0x10},
            {.call = Call::Print, .number = 1, .text = "Semaphore locked.\n"}, {.call = Call::ReadBegin},
            {.call = Call::SemWait, .tid = 101, .object = 0x10},
            {.call = Call::ReadEnd, .value = 1, .text = "\n"},
            {.call = Call::Print, .number = 1, .text = "Semaphore unlocked.\n"},
            {.call = Call::SemPost, .object = 0x10, .value = 1},
            {.call = Call::SemTake, .tid = 101, .object = 0x10, .flags = Waited}};
    // Thirty yield and priority pairs, each with its own extra, sit between the two rounds of
    // greetings.
    for (int i = 0; i < 30; ++i)
        steps = steps +
            std::vector<Step>{
                {.call = Call::Yield, .tid = 101}, {.call = Call::GetPriority, .tid = 101, .extra = i}};
    greetings(40);
    Model model = modelled(steps, {{0x10, "semaphore"}});
    // Twenty rows cannot hold the 314 steps, so the chart must leave some out while keeping each
    // step of the lesson and folding each round of greetings as "× 40".
    std::string chart = demo::trace::chart(model, {.rows = 20});
    for (const char* lesson :
        {"reads Enter", "takes semaphore (now 0)", "prints: Semaphore locked.", "waits on semaphore",
            "prints: Semaphore unlocked.", "posted by main", "× 40 in all: the 3 rows above"})
        EXPECT_NE(chart.find(lesson), std::string::npos) << lesson << " is missing from:\n" << chart;
    EXPECT_NE(chart.find("more events …"), std::string::npos) << chart;
    // Without elsewhere, the notice of more events names no file; with it, the given text goes
    // inside that same notice.
    EXPECT_EQ(chart.find("JSON"), std::string::npos) << chart;
    EXPECT_TRUE(fits(chart, 80));
    std::string pointing = demo::trace::chart(model, {.rows = 20, .elsewhere = "run.json holds them all"});
    EXPECT_NE(pointing.find("more events: run.json holds them all …"), std::string::npos) << pointing;
    // Where records went missing is said even among what the short chart leaves out, or the gap
    // would look like a calm stretch.
    Time middle = model.events[model.events.size() / 2].at;
    // A gap of 5,000 lost records at the middle event's time, with dropped set to match, which the
    // short chart must still mention.
    model.drops.push_back({middle, middle + 1, 5000});
    model.dropped = 5000;
    std::string lossy = demo::trace::chart(model, {.rows = 20});
    EXPECT_NE(lossy.find("5,000 events not recorded from here on"), std::string::npos) << lossy;
}

// Records are untrusted: random ones, every field anything, in any order, still make a model that
// every view draws.
TEST(Model, RandomRecordsMakeAModelEveryViewDraws)
{
    // Each seed is fixed, so a failing seed repeats with the same records.
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 random(seed);
        auto pick = [&](std::int64_t from, std::int64_t to) {
            return std::uniform_int_distribution<std::int64_t>(from, to)(random);
        };
        Recording run;
        run.exe = "/nonexistent/prog";
        run.pid = 100;
        run.start = pick(-5, 5);
        // Every third seed gives the extreme scale 1e300.
        run.scale = seed % 3 == 0 ? 1e300 : 1;
        for (int i = 0; i < 2000; ++i) {
            Record record{};
            // Even seeds give times in any order, negatives included, between -1,000,000 and
            // 1,000,000; odd seeds give times rising by 1,000 per record.
            record.time = seed % 2 == 0 ? pick(-1000000, 1000000) : std::int64_t{i} * 1000;
            record.pid = static_cast<pid_t>(pick(99, 102));
            record.tid = static_cast<pid_t>(pick(99, 104));
            // The range runs two past HandlerLeft, so some records may carry call values beyond
            // it.
            record.call = static_cast<Call>(pick(0, static_cast<std::int64_t>(Call::HandlerLeft) + 2));
            record.flags = static_cast<std::uint16_t>(pick(0, 7));
            record.number = static_cast<std::int32_t>(pick(-3, 140));
            record.object = static_cast<std::uint64_t>(pick(0, 4));
            record.value = pick(-3, 105);
            // Every seventh record's extra spans the whole int64 range, so arithmetic on it is met
            // at its extremes.
            record.extra = i % 7 == 0 ? pick(INT64_MIN, INT64_MAX) : pick(-3, 5);
            // The length is picked apart from the text, up to 300, so it need not agree with the
            // bytes recorded.
            record.length = static_cast<std::uint32_t>(pick(0, 300));
            for (char& c : record.text)
                c = static_cast<char>(pick(0, 255));
            run.records.push_back(record);
        }
        run.gaps.push_back({pick(0, 100), pick(0, 100), 7});
        Model model = build(run, "random", {seed % 2 == 0, static_cast<int>(seed), 2'000'000});
        for (const Event& event : model.events) {
            // Two rules every model must keep: each event's lane indexes into lanes, and its text
            // slice, text plus length, lies within model.text.
            ASSERT_LT(event.lane, model.lanes.size());
            ASSERT_LE(std::size_t{event.text} + event.length, model.text.size());
        }
        // Both the full chart and the 20-row chart must fit 80 columns, and the JSON and SVG views
        // must produce something.
        EXPECT_TRUE(fits(demo::trace::chart(model), 80));
        EXPECT_TRUE(fits(demo::trace::chart(model, {.rows = 20}), 80));
        EXPECT_FALSE(demo::trace::json(model).empty());
        EXPECT_FALSE(demo::trace::svg(model).empty());
    }
}

}  // namespace
