// The words of `posix-demos step`.

#include "told.hpp"

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include <cerrno>
#include <cxxabi.h>
#include <unistd.h>

#include "text.hpp"

namespace demo::step {

namespace {

struct Verb {
    Op op;
    const char* word;
};
// The one table of verbs, read both ways: by verb_of to write a step and by parse_schedule to
// accept one.
const Verb verbs[] = {{Op::start, "start"}, {Op::create, "create"}, {Op::join, "join"}, {Op::exit, "exit"},
    {Op::lock, "lock"}, {Op::unlock, "unlock"}, {Op::wait, "wait"}, {Op::relock, "relock"},
    {Op::signal, "signal"}, {Op::broadcast, "broadcast"}, {Op::sem_wait, "sem_wait"},
    {Op::sem_post, "sem_post"}, {Op::yield, "yield"}, {Op::print, "print"}, {Op::read, "read"},
    {Op::sleep, "sleep"}, {Op::back, "back"}};

// A linear search; an op missing from the table, such as Op::none, gives "?".
const char* verb_of(Op op)
{
    for (const Verb& verb : verbs)
        if (verb.op == op)
            return verb.word;
    return "?";
}

// A symbol's name as its source wrote it: a C++ function's name without its mangling or parameters.
std::string plain(const std::string& symbol)
{
    std::string name = symbol;
    // Only names starting with _Z are mangled; the result is freed with std::free because
    // __cxa_demangle allocates it. When demangling fails, the raw symbol is kept.
    if (symbol.starts_with("_Z")) {
        int status = 0;
        std::unique_ptr<char, void (*)(void*)> demangled(
            abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), std::free);
        if (status == 0 && demangled)
            name = demangled.get();
    }
    // Cuts at the first '(' to drop the parameters: "ns::f(int)" gives "ns::f".
    std::size_t open = name.find('(');
    return open == std::string::npos ? name : name.substr(0, open);
}

std::string raw_name(Run& run, std::uint64_t address)
{
    std::optional<std::string> name = run.name_of(address);
    // Empty when the program's symbols do not name the address.
    return name ? plain(*name) : "";
}

// `mutex1`, or where it is when the program's symbols don't say.
std::string object(Run& run, std::uint64_t address, const char* kind)
{
    std::string name = raw_name(run, address);
    if (!name.empty())
        return "`" + text::escaped(name) + "`";
    char where[64];
    // %# adds the 0x prefix, as in "the mutex at 0x4040a0".
    std::snprintf(where, sizeof where, "the %s at %#" PRIx64, kind, address);
    return where;
}

std::string seconds(std::int64_t ns)
{
    char text[32];
    // Whole seconds are printed as an integer (2000000000 gives "2 s"); anything else with three
    // significant digits (1500000000 gives "1.5 s").
    if (ns % 1000000000 == 0)
        std::snprintf(text, sizeof text, "%" PRId64 " s", ns / 1000000000);
    else
        std::snprintf(text, sizeof text, "%.3g s", static_cast<double>(ns) / 1e9);
    return text;
}

std::string outside_call(Op op, std::int64_t value)
{
    if (op == Op::read)
        return "reads input";
    // -1 and -2 mark waits rather than sleeps; any other value is a duration in nanoseconds.
    if (value == -1)
        return "waits for a signal";
    if (value == -2)
        return "waits for a child";
    return "sleeps " + seconds(value);
}

std::string go_on(Op call, std::int64_t value)
{
    if (call == Op::read)
        return "go on after reading input";
    // A negative value is one of the waits above, not a sleep.
    return value < 0 ? "go on after its wait" : "go on after sleeping";
}

}  // namespace

std::string thread_name(int number)
{
    return number == 1 ? "main" : "thread " + std::to_string(number);
}

std::string next_call(Run& run, std::size_t index)
{
    const Thread& t = run.threads()[index];
    switch (t.op) {
    case Op::start:
        return "start in " + object(run, t.object, "function");
    case Op::create:
        return "create a thread to run " + object(run, t.object, "function");
    case Op::join: {
        // The joined thread's handle is carried in value; when no known thread has it, the words
        // say "a thread".
        int joined = run.thread_of_handle(static_cast<std::uint64_t>(t.value));
        return "join " + (joined > 0 ? thread_name(joined) : std::string("a thread"));
    }
    case Op::exit:
        // Value 1 marks main returning, 2 a call to exit; anything else ends only the thread.
        return t.value == 1 ? "return from main, ending the process"
            : t.value == 2  ? "call exit, ending the process"
                            : "end its thread (pthread_exit)";
    case Op::lock:
        return "lock " + object(run, t.object, "mutex");
    case Op::unlock:
        return "unlock " + object(run, t.object, "mutex");
    case Op::wait:
        return "wait on " + object(run, t.object, "condition") + ", letting go of " +
            object(run, t.object2, "mutex");
    case Op::relock:
        return "wake and take " + object(run, t.object2, "mutex") + " back";
    case Op::signal:
        return "signal " + object(run, t.object, "condition");
    case Op::broadcast:
        return "broadcast " + object(run, t.object, "condition");
    case Op::sem_wait:
        return "wait on " + object(run, t.object, "semaphore");
    case Op::sem_post:
        return "post " + object(run, t.object, "semaphore");
    case Op::yield:
        return "yield (sched_yield)";
    case Op::print: {
        std::string line = t.text;
        // One trailing newline is dropped, so the printed text fits on the step's single line.
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        return "print \"" + text::escaped(line) + "\"";
    }
    case Op::back:
        return go_on(t.back, t.value);
    case Op::read:
    case Op::sleep:
        // Chosen while still outside: it goes on once the call comes back.
        return go_on(t.op, t.value);
    case Op::none:
        break;
    }
    return "runs";
}

std::string standing(Run& run, std::size_t index)
{
    const Thread& t = run.threads()[index];
    // The thread's state is checked before blocked() is asked, so ended, running and outside
    // threads never reach the switch below.
    if (t.state == State::ended)
        return "ended";
    if (t.state == State::running)
        return "runs";
    if (t.state == State::outside)
        return outside_call(t.op, t.value) + " (outside the schedule)";
    Blocked why = run.blocked(index);
    switch (why.kind) {
    case Blocked::none:
        return "would " + next_call(run, index);
    case Blocked::mutex:
        // A blocked print names the mutex it needs; a holder of -1 is the thread itself, above 0
        // another thread, and 0 or -2 a holder step cannot see.
        return "blocked: " + std::string(t.op == Op::print ? "prints, but needs " : "locks ") +
            object(run, why.object, "mutex") + ", " +
            (why.holder == -1        ? std::string("held by itself")
                    : why.holder > 0 ? "held by " + thread_name(why.holder)
                                     : std::string("held by a call not stepped"));
    case Blocked::condition:
        return "blocked: waits on " + object(run, why.object, "condition");
    case Blocked::semaphore:
        return "blocked: waits on " + object(run, why.object, "semaphore") + " (value 0)";
    case Blocked::join:
        return "blocked: joins " + thread_name(why.holder) + ", still running";
    case Blocked::outside:
    // These kinds are already covered by the state checks above, so they fall through to "runs".
    case Blocked::running:
        break;
    }
    return "runs";
}

Step step_of(Run& run, std::size_t index)
{
    const Thread& t = run.threads()[index];
    // A thread outside is recorded as "back", because it goes on only once its call returns; the
    // object starts as "-".
    Step step{t.number, t.state == State::outside ? "back" : verb_of(t.op), "-"};
    std::uint64_t address = 0;
    // A relock names its mutex in object2; print, back and outside steps carry no object at all.
    if (t.op == Op::relock)
        address = t.object2;
    else if (t.op != Op::print && t.op != Op::back && t.state != State::outside)
        address = t.object;
    std::string name = address != 0 ? raw_name(run, address) : "";
    // A name with a blank or a control byte would not read back; such names are left out.
    if (!name.empty() && name.find_first_of(" \t\r\n\\") == std::string::npos && text::escaped(name) == name)
        step.object = name;
    return step;
}

Step signal_step(int signal)
{
    // Signal steps carry thread 0; a signal other than SIGINT is written as "SIG" followed by its
    // number.
    return {0, signal == SIGINT ? "SIGINT" : "SIG" + std::to_string(signal), "-"};
}

std::string schedule_line(const Step& step)
{
    if (step.thread == 0)
        return "signal " + step.verb;
    // {2, "lock", "m"} gives "2 lock m", and {1, "yield", "-"} gives "main yield".
    std::string who = step.thread == 1 ? "main" : std::to_string(step.thread);
    return who + " " + step.verb + (step.object != "-" ? " " + step.object : "");
}

std::string schedule_text(const std::vector<Step>& steps, const std::string& program)
{
    std::string text = "# posix-demos step schedule for " + text::escaped(program) +
        ": one step a line (who goes, what it does)\n";
    for (const Step& step : steps)
        text += schedule_line(step) + "\n";
    return text;
}

bool parse_schedule(const std::string& text, std::vector<Step>& steps, std::string& why)
{
    std::istringstream lines(text);
    std::string line;
    // Every line is counted, comments and blank lines included, so an error names the file's own
    // line.
    for (int number = 1; std::getline(lines, line); ++number) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        std::string who, verb, object, more;
        // A fourth word lands in `more`, and that line is refused below.
        words >> who >> verb >> object >> more;
        Step step;
        // A signal line is exactly the two words "signal SIGINT".
        if (who == "signal" && verb == "SIGINT" && object.empty()) {
            step = signal_step(SIGINT);
        } else {
            char* end = nullptr;
            long number_given = who == "main" ? 1 : std::strtol(who.c_str(), &end, 10);
            bool known = false;
            for (const Verb& v : verbs)
                known = known || verb == v.word;
            // A line of blanks leaves `who` empty, which strtol reads as 0, below 1, so it is
            // refused; *end catches a number with trailing characters, such as "2x".
            if (number_given < 1 || number_given > most_threads || (who != "main" && *end != '\0') ||
                !known || !more.empty()) {
                why = "line " + std::to_string(number) + " is not a step: \"" + text::escaped(line) + "\"";
                return false;
            }
            step = {static_cast<int>(number_given), verb, object.empty() ? "-" : object};
        }
        steps.push_back(step);
    }
    return true;
}

namespace {
bool write_file(const std::string& path, const std::string& content)
{
    // "w" creates or truncates the file; glibc reads "e" as close-on-exec.
    std::FILE* file = std::fopen(path.c_str(), "we");
    bool ok = file != nullptr && std::fwrite(content.data(), 1, content.size(), file) == content.size();
    // The file is closed even when writing failed; the error shown comes from errno.
    ok = file != nullptr && std::fclose(file) == 0 && ok;
    if (!ok)
        std::fprintf(stderr, "posix-demos step: %s: %s\n", text::escaped(path).c_str(), std::strerror(errno));
    return ok;
}

}  // namespace

// A schedule kept for later: in the file asked for, or in a new one under the temporary folder.
std::string keep_schedule_file(
    const std::string& asked, const std::vector<Step>& steps, const std::string& program)
{
    std::string path = asked;
    if (path.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp.
        std::string name =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/posix-demos-step-XXXXXX.schedule";
        // The 9 keeps the ".schedule" suffix, so mkstemps fills in only the XXXXXX; the file is
        // closed at once and then rewritten by write_file.
        int fd = mkstemps(name.data(), 9);
        if (fd < 0)
            return "";
        close(fd);
        path = name;
    }
    return write_file(path, schedule_text(steps, program)) ? path : "";
}

}  // namespace demo::step
