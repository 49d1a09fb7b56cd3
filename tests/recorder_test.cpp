// The recorder preload on its own: each small program of tests/recorder/ runs plain and then traced,
// and must print the same bytes on both streams and end the same way; where the story needs it, the
// records must say what happened (whose pid a vfork child's print carries, which take failed how).

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "trace_records.hpp"

namespace {

using demo::trace::Call;
using demo::trace::Record;
using demo::trace::Recording;

// The folder holding the small programs and the libraries preloaded beside the recorder; run and
// the test join file names onto it.
const std::string fixtures = POSIX_DEMOS_RECORDER_FIXTURES;

// How a program ended, in the words a person at the terminal would use.
std::string ending(int status)
{
    // An exit gives its status, e.g. "exit status 0"; a signal gives its abbreviation from
    // sigabbrev_np, e.g. "killed by USR2" for the default SIGUSR2 ending in sigaction_flags; any
    // other status is shown as its raw number.
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by ") + sigabbrev_np(WTERMSIG(status));
    return "status " + std::to_string(status);
}

std::string contents(const std::string& path)
{
    // Binary mode, so the bytes are compared exactly as written; a file that cannot be opened
    // reads as an empty string.
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The two streams' bytes, and how the program ended in ending()'s words, or why run could not
// start it.
struct Outcome {
    std::string out, err, ended;
};

// Runs `program` with its streams in files, stdin empty, `extra` added to its environment; a program
// that has not ended in 10 s is killed with all it started, and said to hang.
Outcome run(const std::string& program, const std::vector<std::string>& extra)
{
    // mkdtemp replaces the XXXXXX in place, so the string must be writable; data() gives that.
    std::string folder = testing::TempDir() + "recorder_XXXXXX";
    if (mkdtemp(folder.data()) == nullptr)
        return {"", "", "no temporary folder"};
    std::string out = folder + "/out", err = folder + "/err";
    std::vector<std::string> env;
    // Inherited LD_PRELOAD and POSIX_DEMOS_ variables are dropped (11 and 12 are the prefixes'
    // lengths), so a plain run has no recorder and a traced run gets only what `extra` adds.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "POSIX_DEMOS_", 12) != 0)
            env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    // envp points into env's strings, so env must stay unchanged until posix_spawn has copied
    // them.
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = fixtures + "/" + program;
    char* argv[] = {path.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so any read by the program sees end of file at once.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Process group 0 makes the child lead a new group whose id is its pid, so kill(-child)
    // reaches it and everything it started that stayed in the group.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t child = 0;
    int started = posix_spawn(&child, path.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns its error number rather than setting errno.
    if (started != 0)
        return {"", "", "could not start " + path + ": " + std::strerror(started)};

    Outcome outcome;
    int status = 0;
    // Polls every 5 ms; 10000 / 5 gives 2000 polls before the group is killed.
    for (int waited_ms = 0;; waited_ms += 5) {
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            outcome.ended = ending(status);
            break;
        }
        if (waited_ms >= 10000) {
            kill(-child, SIGKILL);
            // Reaps the killed child so that no zombie is left.
            waitpid(child, &status, 0);
            outcome.ended = "hung (killed after 10 s)";
            break;
        }
        usleep(5000);
    }
    // Runs after a normal end too: a forked child still alive in the group is killed before the
    // files are read.
    kill(-child, SIGKILL);  // whatever it left behind
    outcome.out = contents(out);
    outcome.err = contents(err);
    std::remove(out.c_str());
    std::remove(err.c_str());
    // The two files are removed first, since rmdir only removes an empty folder.
    rmdir(folder.c_str());
    return outcome;
}

// What the records say was printed on `fd`, by the process `pid` (0: any), in time order.
std::string printed(const Recording& run, int fd, pid_t pid = 0)
{
    std::string text;
    // Long prints continue in PrintMore records; a record carries at most sizeof text bytes, so
    // the copy is clamped to that. Failed records are skipped because their bytes never reached
    // the stream.
    for (const Record& r : run.records) {
        if ((r.call != Call::Print && r.call != Call::PrintMore) || r.number != fd ||
            (pid != 0 && r.pid != pid))
            continue;
        if ((r.flags & demo::trace::Failed) == 0)
            text.append(r.text, std::min<std::size_t>(r.length, sizeof r.text));
    }
    return text;
}

std::vector<Record> of(const Recording& run, Call call)
{
    // Copies of the records of one kind, in recording order.
    std::vector<Record> found;
    for (const Record& r : run.records)
        if (r.call == call)
            found.push_back(r);
    return found;
}

// The records of the print that begins with `start` (on any stream, by anyone).
const Record* print_of(const Recording& run, const std::string& start)
{
    // Only a print's first record is searched, and only its first sizeof text bytes, so `start`
    // must fit in one record.
    for (const Record& r : run.records)
        if (r.call == Call::Print &&
            std::string(r.text, std::min<std::size_t>(r.length, sizeof r.text)).starts_with(start))
            return &r;
    return nullptr;
}

using Check = std::function<void(const Recording&, const Outcome&)>;

// One program's run: its name labels the test, check reads the records, and the last two fields
// change how the traced run is started.
struct Case {
    const char* name;
    const char* program;
    Check check;
    const char* preload_after = nullptr;  // a library preloaded after the recorder
    bool buffer_missing = false;          // the recorder's buffer can't be opened
};

// Each print once, whole, in order.
void prints_exactly(const Recording& run, const Outcome& traced)
{
    // Any print lost, repeated, split wrongly or reordered by the recorder makes the joined text
    // differ from the file.
    EXPECT_EQ(printed(run, 1), traced.out) << "the records' standard output";
    EXPECT_EQ(printed(run, 2), traced.err) << "the records' standard error";
}

void robust_take(const Recording& run, const Outcome&)
{
    // A take record's number holds the lock's result, so EOWNERDEAD there means the dead owner's
    // lock was taken.
    bool owner_died = false;
    for (const Record& r : of(run, Call::MutexTake))
        owner_died |= r.number == EOWNERDEAD;
    EXPECT_TRUE(owner_died) << "no take recorded as EOWNERDEAD";
}

void errorcheck_failures(const Recording& run, const Outcome&)
{
    // The relock fails with EDEADLK at once: it must appear as one MutexFail and never as a wait;
    // the second unlock must appear as a release flagged Failed with EPERM.
    EXPECT_TRUE(of(run, Call::MutexWait).empty()) << "a relock that fails at once is recorded as a wait";
    std::vector<Record> fails = of(run, Call::MutexFail);
    ASSERT_EQ(fails.size(), 1U) << "the relock is not recorded as a failure";
    EXPECT_EQ(fails[0].number, EDEADLK);
    int failed_unlocks = 0;
    for (const Record& r : of(run, Call::MutexRelease))
        failed_unlocks += (r.flags & demo::trace::Failed) != 0 && r.number == EPERM;
    EXPECT_EQ(failed_unlocks, 1) << "the unlock by a non-owner is not recorded as EPERM";
}

void bad_pointer_failure(const Recording& run, const Outcome&)
{
    // The write's error number is expected in extra, not in number.
    bool efault = false;
    for (const Record& r : of(run, Call::Print))
        efault |= (r.flags & demo::trace::Failed) != 0 && r.extra == EFAULT;
    EXPECT_TRUE(efault) << "the failed write is not recorded with EFAULT";
}

// A child's print carries the child's own pid, and the parent's later ones its own.
void child_prints_as_itself(
    const Recording& run, demo::trace::Forker how, const std::vector<std::string>& prints)
{
    // ForkEnd records made the way `how` with a positive value give the children's pids; their
    // count must equal the number of prints checked.
    std::set<pid_t> children;
    for (const Record& r : of(run, Call::ForkEnd))
        if (r.number == how && r.value > 0)
            children.insert(static_cast<pid_t>(r.value));
    ASSERT_EQ(children.size(), prints.size()) << "children made this way, as recorded";
    for (const std::string& text : prints) {
        const Record* print = print_of(run, text);
        ASSERT_NE(print, nullptr) << "no record of \"" << text << "\"";
        EXPECT_TRUE(children.contains(print->pid)) << "\"" << text << "\" recorded as pid " << print->pid;
        bool started = false;
        for (const Record& r : of(run, Call::ProcessStart))
            started |= r.pid == print->pid && r.number == how;
        EXPECT_TRUE(started) << "the child's start is not recorded";
    }
    // Every ForkEnd is written by the parent, so each must carry the traced program's own pid.
    for (const Record& r : of(run, Call::ForkEnd))
        EXPECT_EQ(r.pid, run.pid) << "the parent's own record after its child carries another pid";
}

void vfork_child(const Recording& run, const Outcome&)
{
    child_prints_as_itself(run, demo::trace::Vfork, {"child"});
}

void clone_children(const Recording& run, const Outcome&)
{
    child_prints_as_itself(run, demo::trace::Clone, {"copy", "vfork", "share"});
    const Record* parent = print_of(run, "parent");
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->pid, run.pid) << "the parent's print beside a child on its memory";
}

void exec_images(const Recording& run, const Outcome&)
{
    // Two attempts: the execlp of a missing program, which fails with ENOENT, and the execv of
    // /proc/self/exe.
    std::vector<Record> tried = of(run, Call::ExecBegin), failed = of(run, Call::ExecFail);
    ASSERT_EQ(tried.size(), 2U) << "exec attempts";
    ASSERT_EQ(failed.size(), 1U) << "failed execs";
    EXPECT_EQ(failed[0].number, ENOENT);
    std::vector<Record> images = of(run, Call::Image);
    // One image at start and one after the execv; the second must share the pid and come after the
    // second attempt.
    ASSERT_EQ(images.size(), 2U) << "images the process ran";
    EXPECT_EQ(images[1].pid, run.pid) << "the exec'd image is not in the same process";
    EXPECT_GT(images[1].time, tried[1].time);
}

void spawned(const Recording& run, const Outcome&)
{
    pid_t child = 0;
    int failures = 0;
    // A spawn with a positive value names the child; the posix_spawnp of a missing program must
    // give one Failed record with ENOENT.
    for (const Record& r : of(run, Call::ForkEnd)) {
        if (r.number != demo::trace::Spawn)
            continue;
        if (r.value > 0)
            child = static_cast<pid_t>(r.value);
        else
            failures += (r.flags & demo::trace::Failed) != 0 && r.extra == ENOENT;
    }
    ASSERT_GT(child, 0) << "the spawn is not recorded";
    EXPECT_EQ(failures, 1) << "the failed spawn is not recorded with ENOENT";
    const Record* print = print_of(run, "spawned");
    ASSERT_NE(print, nullptr);
    EXPECT_EQ(print->pid, child);
}

void every_thread_ends(const Recording& run, const Outcome&)
{
    // Four threads are started; each tid must have exactly one end of any kind at or after its
    // start.
    std::vector<Record> starts = of(run, Call::ThreadStart);
    ASSERT_EQ(starts.size(), 4U);
    for (const Record& start : starts) {
        int ends = 0;
        for (const Record& r : run.records)
            ends += r.tid == start.tid && r.time >= start.time &&
                (r.call == Call::ThreadEnd || r.call == Call::ThreadExit || r.call == Call::ThreadCancelled);
        EXPECT_EQ(ends, 1) << "ends recorded for thread " << start.tid;
    }
    // Of the four, only the cancelled one and the one calling pthread_exit have their own kinds.
    EXPECT_EQ(of(run, Call::ThreadCancelled).size(), 1U);
    EXPECT_EQ(of(run, Call::ThreadExit).size(), 1U);
}

void left_handler(const Recording& run, const Outcome&)
{
    // The program raises twice (times 0 and 1), and each handler leaves by siglongjmp.
    EXPECT_EQ(of(run, Call::HandlerLeft).size(), 2U) << "handlers left by siglongjmp";
    const Record* done = print_of(run, "done");
    ASSERT_NE(done, nullptr);
    // After the jumps, "done" runs outside any handler, so its record must lack InHandler.
    EXPECT_EQ(done->flags & demo::trace::InHandler, 0)
        << "a print after the jump is recorded inside the handler";
}

// Each process's records hold what it printed, the bytes its buffer got from its parent included.
void each_prints_its_copy(const Recording& run, const Outcome&)
{
    // The child's "hello " came from the copied buffer, so each pid's standard output must hold it
    // once.
    std::vector<Record> forks = of(run, Call::ForkEnd);
    ASSERT_EQ(forks.size(), 1U);
    EXPECT_EQ(printed(run, 1, static_cast<pid_t>(forks[0].value)), "hello child\n");
    EXPECT_EQ(printed(run, 1, run.pid), "hello parent\n");
}

// For cases whose only test is that traced and plain runs match.
void nothing_more(const Recording&, const Outcome&) { }

// The preload_after entry is a library preloaded after the recorder in the traced run and alone in
// the plain run; the last case reruns multiline_prints with a buffer path that cannot be opened.
const Case cases[] = {
    {"multiline_prints", "multiline_prints", prints_exactly},
    {"putc_unlocked", "putc_unlocked", prints_exactly},
    {"robust_mutex", "robust_mutex", robust_take},
    {"errorcheck_mutex", "errorcheck_mutex", errorcheck_failures},
    {"sigaction_flags", "sigaction_flags", nothing_more},
    {"signal_interrupt", "signal_interrupt", nothing_more},
    {"bad_pointer", "bad_pointer", bad_pointer_failure},
    {"early_constructor", "early_main", nothing_more, "libearly.so"},
    {"fork_buffer", "fork_buffer", each_prints_its_copy},
    {"vfork", "vfork", vfork_child},
    {"exec", "exec", exec_images},
    {"posix_spawn", "spawn", spawned},
    {"clone", "clone", clone_children},
    {"thread_ends", "thread_ends", every_thread_ends},
    {"siglongjmp", "siglongjmp", left_handler},
    {"no_cpp_runtime", "runtime", nothing_more},
    {"buffer_unavailable", "multiline_prints", nothing_more, nullptr, true},
};

// A case is shown by its name, not its bytes.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class Recorder : public testing::TestWithParam<Case> { };

TEST_P(Recorder, TracedRunsAsPlainAndRecordsWhatHappened)
{
    const Case& c = GetParam();
    std::vector<std::string> preload;
    // The plain run loads the same extra library, so the two runs differ only by the recorder.
    if (c.preload_after != nullptr)
        preload.push_back("LD_PRELOAD=" + fixtures + "/" + c.preload_after);
    Outcome plain = run(c.program, preload);

    demo::trace::Buffer buffer(4096);
    std::string library = POSIX_DEMOS_RECORDER;
    if (c.preload_after != nullptr)
        library += std::string(" ") + fixtures + "/" + c.preload_after;
    Outcome traced = run(c.program,
        {"LD_PRELOAD=" + library,
            "POSIX_DEMOS_TRACE=" + (c.buffer_missing ? "/nonexistent/buffer" : buffer.where())});

    // These match in every case, the unopenable buffer included: the recorder must never change
    // what a program does.
    EXPECT_EQ(traced.ended, plain.ended) << "traced, the program ends otherwise";
    EXPECT_EQ(traced.out, plain.out) << "traced, the program prints otherwise on its standard output";
    EXPECT_EQ(traced.err, plain.err) << "traced, the program prints otherwise on its standard error";
    if (c.buffer_missing) {
        // The recorder could not open the buffer, so it must not have claimed it either.
        EXPECT_FALSE(buffer.claimed());
        return;
    }
    // Unclaimed, the buffer has no records to read, so the test stops here.
    ASSERT_TRUE(buffer.claimed()) << "the recorder did not start";
    Recording records = buffer.read();
    c.check(records, traced);
}

// Tests are named by each case's name, which must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(Each, Recorder, testing::ValuesIn(cases),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
