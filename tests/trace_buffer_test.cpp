// The trace buffer as untrusted input, and as a ring drained while the program runs: the reader
// takes only whole records, each once; a busy run is kept whole; appends never wait for ever; and
// nothing a program writes into its buffer (or puts at its executable's path) crashes, hangs or
// fools posix-demos trace, nor its story and views, which a seeded fuzzer feeds random buffers.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "drainer.hpp"
#include "expect.hpp"
#include "trace_records.hpp"
#include "views.hpp"

namespace {

using namespace demo::trace;
namespace fs = std::filesystem;

Header& header_of(Buffer& buffer)
{
    return *static_cast<Header*>(buffer.memory());
}

Record& slot_of(Buffer& buffer, std::size_t k)
{
    return reinterpret_cast<Record*>(static_cast<char*>(buffer.memory()) + records_offset)[k];
}

void set_state(Record& record, std::uint64_t state)
{
    std::atomic_ref<std::uint64_t>(record.seq).store(state, std::memory_order_release);
}

// The scribbler run with the recorder, into `buffer`.
demo::Ending run_recorded(Buffer& buffer, std::vector<std::string> args)
{
    demo::Program program(POSIX_DEMOS_SCRIBBLER,
        {.args = std::move(args),
            .terminal = false,
            .input = demo::Stdin::Eof,
            .env = {{"POSIX_DEMOS_TRACE", buffer.where()}},
            .preload = {demo::recorder_path()}});
    return program.await_end();
}

std::size_t count(const Recording& run, Call call)
{
    return static_cast<std::size_t>(std::count_if(
        run.records.begin(), run.records.end(), [call](const Record& r) { return r.call == call; }));
}

TEST(TraceBuffer, TakesOnlyWholeRecordsAndEachOnce)
{
    Buffer buffer(64);
    Header& header = header_of(buffer);
    // Append 0 is whole, 1 still being written, 2 never came, 3 whole, 4 in a state no append writes.
    for (std::uint64_t k : {0, 1, 3})
        slot_of(buffer, k).time = static_cast<std::int64_t>(k);
    set_state(slot_of(buffer, 0), slot_state(0, slot_complete));
    set_state(slot_of(buffer, 1), slot_state(1, slot_writing));
    set_state(slot_of(buffer, 3), slot_state(3, slot_complete));
    set_state(slot_of(buffer, 4), slot_state(4, 3));  // no such state
    header.next = 5;
    EXPECT_EQ(buffer.drain(), 2u);
    EXPECT_EQ(buffer.drain(), 0u) << "a record was taken twice";
    EXPECT_EQ(slot_of(buffer, 0).seq, slot_state(1, slot_free)) << "a taken slot is free for the next lap";
    // Append 1 finishes after the drainer passed it: the last sweep still finds it.
    set_state(slot_of(buffer, 1), slot_state(1, slot_complete));
    Recording run = buffer.read();
    ASSERT_EQ(run.records.size(), 3u);
    EXPECT_EQ(run.records[1].time, 1);
    // What the command was told of the ring's size stays its own: a program that zeroes it or
    // winds the count of appends forward or back changes nothing here.
    Buffer other(64);
    header_of(other).slots = 0;
    header_of(other).next = ~std::uint64_t{0};
    set_state(slot_of(other, 63), slot_state(5, slot_complete));
    EXPECT_EQ(other.drain(), 1u);
    header_of(other).next = 0;
    EXPECT_EQ(other.drain(), 0u);
}

// Drained while it runs, a run of a million calls is kept whole.
TEST(TraceBuffer, KeepsAMillionCallRunWhole)
{
    Buffer buffer;
    demo::Drainer drainer(buffer);
    ASSERT_EQ(run_recorded(buffer, {"calls", "500000"}), demo::exited(0));
    drainer.stop();
    Recording run = buffer.read();
    EXPECT_EQ(count(run, Call::SemPost), 500000u);
    EXPECT_EQ(count(run, Call::SemTake), 500000u);
    EXPECT_EQ(run.dropped(), 0u);
    EXPECT_TRUE(std::is_sorted(run.records.begin(), run.records.end(),
        [](const Record& a, const Record& b) { return a.time < b.time; }));
}

// With nothing draining (the command gone), the program waits once, a second, and then runs
// on unrecorded; what it could not record is counted.
TEST(TraceBuffer, AppendsGiveUpWhenNothingDrains)
{
    Buffer buffer(64);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run_recorded(buffer, {"calls", "20000"}), demo::exited(0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    Recording run = buffer.read();
    EXPECT_EQ(run.records.size(), 64u);
    EXPECT_GE(run.dropped(), 40000u - 64);
}

// A bound on what is kept is a choice: the first half and the latest half, the middle counted.
TEST(TraceBuffer, ABoundKeepsTheStartAndTheLatest)
{
    Buffer buffer(Buffer::default_slots, 100);
    demo::Drainer drainer(buffer);
    ASSERT_EQ(run_recorded(buffer, {"calls", "10000"}), demo::exited(0));
    drainer.stop();
    Recording run = buffer.read();
    ASSERT_EQ(run.records.size(), 100u);
    EXPECT_EQ(run.records.front().call, Call::ProcessStart);
    ASSERT_EQ(run.gaps.size(), 1u);
    EXPECT_GE(run.gaps[0].dropped, 20000u - 100);
    // The gap lies within the run.
    EXPECT_LE(run.records.front().time, run.gaps[0].from);
    EXPECT_LE(run.gaps[0].from, run.gaps[0].to);
    EXPECT_LE(run.gaps[0].to, run.records.back().time);
}

// Random and mutated buffers through the reader, the story and the three views. Seeded, and bounded
// in iterations and time, so that a failure can be run again.
TEST(TraceBuffer, ReaderStoryAndViewsSurviveRandomBuffers)
{
    std::mt19937_64 random(20261213);  // NOLINT(cert-msc32-c,cert-msc51-cpp): seeded, to be run again
    auto pick = [&](std::uint64_t n) { return n == 0 ? 0 : random() % n; };
    const std::int64_t odd[] = {0, -1, 1, INT64_MIN, INT64_MAX, 1 << 30, -(1LL << 40)};
    const auto started = std::chrono::steady_clock::now();
    int iterations = 0;
    for (; iterations < 2000 && std::chrono::steady_clock::now() - started < std::chrono::seconds(3);
         ++iterations) {
        SCOPED_TRACE("iteration " + std::to_string(iterations));
        Buffer buffer(pick(2) == 0 ? 64 : 256, pick(3) == 0 ? 2 + pick(40) : 10000);
        std::size_t slots = pick(2) == 0 ? 64 : 256;
        slots = std::min<std::size_t>(slots, (buffer.bytes() - records_offset) / sizeof(Record));
        // A plausible run: a few processes and threads making every kind of call, in time order.
        std::size_t n = pick(slots);
        std::int64_t time = 1000;
        for (std::size_t k = 0; k < n; ++k) {
            Record& r = slot_of(buffer, k);
            time += static_cast<std::int64_t>(pick(5000));
            r.time = time;
            r.pid = 100 + static_cast<std::int32_t>(pick(3));
            r.tid = r.pid + static_cast<std::int32_t>(pick(4));
            r.call = static_cast<Call>(pick(45));
            r.flags = static_cast<std::uint16_t>(pick(8));
            r.number = static_cast<std::int32_t>(pick(4) == 0 ? odd[pick(7)] : pick(40));
            r.object = 0x1000 + 8 * pick(4);
            r.value = pick(4) == 0 ? odd[pick(7)] : static_cast<std::int64_t>(pick(200));
            r.extra = pick(4) == 0 ? odd[pick(7)] : static_cast<std::int64_t>(pick(200));
            r.length = static_cast<std::uint32_t>(pick(4) == 0 ? random() : pick(100));
            for (char& c : r.text)
                c = pick(4) == 0 ? '\n' : static_cast<char>(random());
            set_state(r, slot_state(k, pick(10) == 0 ? pick(4) : slot_complete));
        }
        // Then mutated: bytes anywhere, the header's words, whole fields.
        auto* bytes = static_cast<unsigned char*>(buffer.memory());
        std::size_t extent = records_offset + slots * sizeof(Record);
        for (std::uint64_t m = pick(3) == 0 ? pick(400) : pick(8); m > 0; --m)
            bytes[pick(extent)] = static_cast<unsigned char>(random());
        Header& header = header_of(buffer);
        header.next = pick(3) == 0 ? random() : n;
        header.dropped = pick(3) == 0 ? random() : 0;
        header.state = pick(2) == 0 ? 2 : static_cast<std::uint32_t>(random());
        header.bias = random();
        buffer.drain();
        for (std::uint64_t m = pick(20); m > 0; --m)
            set_state(slot_of(buffer, pick(slots)), slot_state(random() >> 3, pick(4)));
        buffer.drain();
        Recording run = buffer.read();
        run.exe = "/nonexistent/program";
        run.pid = 100;
        run.start = pick(2) == 0 ? 0 : 900;
        EXPECT_LE(run.records.size(), std::max<std::size_t>(2, 10000));
        for (const Record& r : run.records) {
            ASSERT_EQ(r.seq & 3, slot_complete) << "a record taken that was not whole";
            ASSERT_TRUE(r.time >= 0 && r.time <= std::int64_t{1} << 62) << "a time no clock reads";
        }
        Story story = tell(run, "fuzzed", End{pick(2) == 0, static_cast<int>(pick(3)), time + 5000});
        std::string chart = demo::trace::chart(story, {.width = 60 + pick(100), .colour = pick(2) == 0});
        std::string json = demo::trace::json(story);
        std::string svg = demo::trace::svg(story);
        ASSERT_FALSE(chart.empty());
    }
    RecordProperty("iterations", iterations);
    std::printf("%d random buffers read, told and drawn\n", iterations);
}

// posix-demos trace, run on a program that writes over its own buffer or path before it ends: the
// command neither crashes nor hangs, reports the program's own status, and still draws a chart.
class Scribbled : public testing::TestWithParam<const char*> { };

TEST_P(Scribbled, TraceNeitherCrashesNorHangs)
{
    // A copy of its own, which the "fifo" case renames and replaces.
    fs::path folder = testing::TempDir() + "posix-demos-scribbler-" + std::to_string(getpid());
    fs::create_directories(folder);
    fs::path copy = folder / "scribbler";
    fs::copy_file(POSIX_DEMOS_SCRIBBLER, copy, fs::copy_options::overwrite_existing);
    demo::Program trace("posix-demos",
        {.args = {"trace", copy.string(), GetParam()},
            .terminal = false,
            .input = demo::Stdin::Eof,
            .env = {{"NO_COLOR", "1"}}});
    ASSERT_EQ(trace.await_end(), demo::exited(3)) << trace.errors();
    EXPECT_TRUE(holds(trace.output(), "scribbling"));
    EXPECT_TRUE(holds(trace.output(), "time s")) << "no chart: " << trace.errors();
    fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(TraceCommand, Scribbled,
    testing::Values("header", "records", "states", "live", "fifo", "shrink"),
    [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The records are read once every process of the run has ended: a child that outlives its parent
// is waited for, and one that would never end is ended, and trace says so.
TEST(TraceCommand, WaitsForWhatTheProgramLeftRunning)
{
    demo::Program orphan("posix-demos",
        {.args = {"trace", POSIX_DEMOS_SCRIBBLER, "orphan"},
            .terminal = false,
            .input = demo::Stdin::Eof,
            .env = {{"NO_COLOR", "1"}}});
    ASSERT_EQ(orphan.await_end(), demo::exited(3)) << orphan.errors();
    EXPECT_TRUE(holds(orphan.output(), "prints: late child"));
    EXPECT_EQ(orphan.errors(), "");
    demo::Program daemon("posix-demos",
        {.args = {"trace", POSIX_DEMOS_SCRIBBLER, "daemon"},
            .terminal = false,
            .input = demo::Stdin::Eof,
            .env = {{"NO_COLOR", "1"}}});
    ASSERT_EQ(daemon.await_end(), demo::exited(3)) << daemon.errors();
    EXPECT_EQ(daemon.errors(), "posix-demos trace: 1 process the program left running was ended\n");
}

// trace's own output is checked: a chart that could not be written is an error, said in one line,
// though the program (which prints nothing) succeeded.
TEST(TraceCommand, SaysWhenTheChartCannotBeWritten)
{
    struct Case {
        demo::Launch launch;
        const char* said;
    };
    const Case cases[] = {
        {{.args = {"trace", POSIX_DEMOS_SCRIBBLER, "calls", "3"},
             .terminal = false,
             .input = demo::Stdin::Eof,
             .output_file = "/dev/full"},
            "posix-demos trace: standard output: No space left on device\n"},
        {{.args = {"trace", POSIX_DEMOS_SCRIBBLER, "calls", "3"},
             .terminal = false,
             .input = demo::Stdin::Eof,
             .output_closed = true},
            "posix-demos trace: standard output is closed: the chart was not drawn\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        demo::Program trace("posix-demos", c.launch);
        ASSERT_EQ(trace.await_end(), demo::exited(1));
        EXPECT_EQ(trace.errors(), c.said);
    }
}

// A bare name is one of the fourteen, or else a program on PATH, as the shell finds it.
TEST(TraceCommand, FindsABareNameOnPath)
{
    fs::path folder = testing::TempDir() + "posix-demos-path-" + std::to_string(getpid());
    fs::create_directories(folder);
    fs::copy_file(POSIX_DEMOS_SCRIBBLER, folder / "scribbled", fs::copy_options::overwrite_existing);
    demo::Program found("posix-demos",
        {.args = {"trace", "scribbled", "calls", "3"},
            .terminal = false,
            .input = demo::Stdin::Eof,
            .env = {{"PATH", "/nonexistent::" + folder.string()}, {"NO_COLOR", "1"}}});
    ASSERT_EQ(found.await_end(), demo::exited(0)) << found.errors();
    EXPECT_TRUE(holds(found.output(), "starts scribbled"));
    demo::Program missing("posix-demos",
        {.args = {"trace", "scribbled"},
            .terminal = false,
            .input = demo::Stdin::Eof,
            .env = {{"PATH", "/nonexistent"}}});
    ASSERT_EQ(missing.await_end(), demo::exited(1));
    EXPECT_EQ(
        missing.errors(), "posix-demos trace: no program named scribbled among the fourteen or on PATH\n");
    fs::remove_all(folder);
}

}  // namespace
