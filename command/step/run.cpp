// One stepped run: the control block shared with the scheduler preload, the program started with
// it, and the model that says who can go.

#include "run.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace demo::step {

namespace {

// Output beyond one mebibyte is still read but dropped, so output_ stays bounded while the pipe
// keeps draining.
constexpr std::size_t most_output = 1 << 20;  // what one run keeps of the program's output

// An acquire load, so slot fields stored before a release store to this word are seen once its new
// value is.
std::uint32_t load(const std::uint32_t& word)
{
    return __atomic_load_n(&word, __ATOMIC_ACQUIRE);
}

// Waits for `word` to change from `seen`, at most `ms` milliseconds.
void futex_wait(std::uint32_t* word, std::uint32_t seen, long ms)
{
    // The timeout keeps each wait short. Its result is ignored because callers reload the word and
    // loop; for example, 10 ms becomes {0 s, 10,000,000 ns}.
    timespec limit{ms / 1000, (ms % 1000) * 1000000};
    syscall(SYS_futex, word, FUTEX_WAIT, seen, &limit, nullptr, 0);
}

void futex_wake(std::uint32_t* word)
{
    // Wakes every waiter on the word.
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Appends the text of the current errno, so it must follow the failing call directly.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

// Sets up the shared control block, the program's output and input, and an environment that
// preloads the scheduler, then forks and executes the program. Setup failures throw runtime_error;
// in the child, a failed execve prints a message and exits with 127.
Run::Run(const Launch& launch) : path_(launch.path)
{
    control_fd_ = memfd_create("posix-demos-step", 0);  // inherited: the preload maps it by number
    if (control_fd_ < 0)
        fail("memfd_create");
    // A new memfd is empty, and ftruncate fills it with zero bytes, so every field not set below
    // starts at zero.
    if (ftruncate(control_fd_, sizeof(Control)) != 0)
        fail("ftruncate");
    void* map = mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED, control_fd_, 0);
    if (map == MAP_FAILED)
        fail("mmap");
    control_ = static_cast<Control*>(map);
    // Only one thread, thread 1, is set up, in the running state; the count grows as the program
    // reports new threads.
    control_->magic = control_magic;
    control_->threads = 1;
    control_->slot[0].state = static_cast<std::uint32_t>(State::running);

    int output[2] = {-1, -1};  // ours, the program's
    if (launch.output_terminal) {
        output[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (output[0] < 0 || grantpt(output[0]) != 0 || unlockpt(output[0]) != 0)
            fail("posix_openpt");
        const char* name = ptsname(output[0]);
        output[1] = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        if (output[1] < 0)
            fail("the program's terminal");
        // Bytes pass as the program wrote them: no "\r\n" for "\n".
        termios raw{};
        if (tcgetattr(output[1], &raw) == 0) {
            cfmakeraw(&raw);
            tcsetattr(output[1], TCSANOW, &raw);  // a terminal we just made takes any mode
        }
    } else if (pipe2(output, O_CLOEXEC) != 0) {
        fail("pipe");
    }
    // The end we keep is made nonblocking so drain can read until EAGAIN without hanging.
    output_fd_ = output[0];
    fcntl(output_fd_, F_SETFL, fcntl(output_fd_, F_GETFL) | O_NONBLOCK);
    int input[2] = {-1, -1};
    if (launch.input_pipe && pipe2(input, O_CLOEXEC) != 0)
        fail("pipe");
    // input_fd_ stays -1 without an input pipe, which type_enter checks.
    input_fd_ = input[1];

    std::vector<std::string> env_text;
    const char* preload = std::getenv("LD_PRELOAD");
    // Any inherited LD_PRELOAD and the two step variables are dropped here and rebuilt below, so
    // values from an outer run do not carry into this one.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry = *e;
        if (!entry.starts_with("LD_PRELOAD=") && !entry.starts_with("POSIX_DEMOS_STEP=") &&
            !entry.starts_with("POSIX_DEMOS_TIME_SCALE="))
            env_text.emplace_back(entry);
    }
    // The scheduler comes first in LD_PRELOAD, then the time-scale library if any, then the
    // preloads already set, for example "S:T:U".
    std::string preloads = launch.scheduler;
    if (!launch.timescale.empty()) {
        preloads += ":" + launch.timescale;
        env_text.push_back("POSIX_DEMOS_TIME_SCALE=" + std::to_string(launch.time_scale));
    }
    if (preload != nullptr && *preload != '\0')
        preloads += ":" + std::string(preload);
    env_text.push_back("LD_PRELOAD=" + preloads);
    // Tells the preload which inherited descriptor holds the control block.
    env_text.push_back("POSIX_DEMOS_STEP=" + std::to_string(control_fd_));
    std::vector<char*> envp;
    envp.reserve(env_text.size() + 1);
    for (std::string& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_text{launch.path};
    arg_text.insert(arg_text.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    argv.reserve(arg_text.size() + 1);
    for (std::string& a : arg_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0)
        fail("fork");
    if (pid_ == 0) {
        // A program held at its calls would wait for ever without us: it ends when we do.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Standard output and error both go to the program's end. Standard input is replaced only
        // when an input pipe was asked for; otherwise it stays inherited.
        dup2(output[1], 1);
        dup2(output[1], 2);
        if (input[0] >= 0)
            dup2(input[0], 0);
        // env_text and arg_text own the strings that envp and argv point into, so they must live
        // until execve.
        execve(launch.path.c_str(), argv.data(), envp.data());
        const char* error = std::strerror(errno);
        (void)!write(2, "posix-demos step: cannot run the program: ", 42);
        (void)!write(2, error, std::strlen(error));
        (void)!write(2, "\n", 1);
        // _exit skips exit handlers and stdio flushing in the forked copy; 127 is the status
        // shells give a program that could not run.
        _exit(127);
    }
    // Closing our copies of the program's ends lets reads see end of file once the program closes
    // its own.
    close(output[1]);
    if (input[0] >= 0)
        close(input[0]);
}

// A program not yet reaped is killed and waited for, retrying on EINTR, so no zombie is left
// behind.
Run::~Run()
{
    if (!ended_) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) { }
    }
    if (control_ != nullptr)
        munmap(control_, sizeof(Control));
    for (int fd : {control_fd_, output_fd_, input_fd_})
        if (fd >= 0)
            close(fd);
}

// Reads whatever output is available into output_. Without wait_for_end, it stops at the first
// EAGAIN. With it, it polls 20 ms at a time and returns when a poll finds neither data nor hangup,
// or at end of file or an error.
void Run::drain(bool wait_for_end)
{
    char chunk[4096];
    for (;;) {
        ssize_t got = read(output_fd_, chunk, sizeof chunk);
        if (got > 0) {
            // Keeps bytes only up to most_output: with 1,048,000 stored, a 4,096-byte chunk
            // appends 576.
            if (output_.size() < most_output)
                output_.append(chunk, std::min(static_cast<std::size_t>(got), most_output - output_.size()));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN && wait_for_end) {
            pollfd ready{output_fd_, POLLIN, 0};
            if (poll(&ready, 1, 20) >= 0 && (ready.revents & (POLLIN | POLLHUP)) == 0)
                return;
            continue;
        }
        return;  // nothing more now, or the end (EOF; EIO from a terminal whose other side closed)
    }
}

// The control block lists semaphore posts made in signal handlers. Each entry new since the last
// call raises the model's value of that semaphore by one, up to most_handler_posts entries.
void Run::note_handler_posts()
{
    std::uint32_t posts = std::min<std::uint32_t>(load(control_->handler_posts), most_handler_posts);
    for (; handler_posts_seen_ < posts; ++handler_posts_seen_)
        ++sem_value_[control_->posts[handler_posts_seen_].sem];
}

// Copies each thread's slot, for at most most_threads threads, into threads_, and corrects the
// model from what a newly parked thread reports.
void Run::read_slots()
{
    std::uint32_t count = std::min<std::uint32_t>(load(control_->threads), most_threads);
    if (threads_.size() < count)
        threads_.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const Slot& slot = control_->slot[i];
        Thread& thread = threads_[i];
        State before = thread.state;
        thread.number = static_cast<int>(i) + 1;
        thread.state = static_cast<State>(load(slot.state));
        // Running and ended slots are copied no further, since only a parked or outside thread
        // reports a call. An ended thread's handle is kept so joins on it can be matched.
        if (thread.state != State::parked && thread.state != State::outside) {
            if (thread.state == State::ended)
                thread.self = slot.self;
            continue;
        }
        // A slot is fresh when its state changed, or when it belongs to the thread last let go,
        // whose park is a new call even though it is parked again.
        bool fresh = before != thread.state || static_cast<int>(i) == last_;
        thread.op = static_cast<Op>(slot.op);
        thread.object = slot.object;
        thread.object2 = slot.object2;
        thread.value = slot.value;
        thread.back = static_cast<Op>(slot.back);
        thread.self = slot.self;
        thread.busy = slot.busy != 0;
        thread.text.assign(slot.text, std::min<std::uint32_t>(slot.text_length, most_text));
        // The model is corrected only once per newly parked call.
        if (!fresh || thread.state != State::parked)
            continue;
        // A semaphore's value as the thread saw it, just now, with no other thread running.
        if (thread.op == Op::sem_wait || thread.op == Op::sem_post)
            sem_value_[thread.object] = thread.value;
        // The model gave the thread a mutex that someone we can't see held.
        std::uint64_t mutex = thread.op == Op::relock ? thread.object2 : thread.object;
        // With busy set, if the model knows no owner of the mutex, or has this thread as its sole
        // holder, the owner becomes -2 at depth 1, a holder among none of the known threads.
        if (thread.busy && (thread.op == Op::lock || thread.op == Op::relock)) {
            auto held = owner_.find(mutex);
            bool given_wrongly = held != owner_.end() && held->second == thread.number && depth_[mutex] <= 1;
            if (given_wrongly || held == owner_.end()) {
                owner_[mutex] = -2;
                depth_[mutex] = 1;
            }
        }
    }
}

// Waits until no thread is running and at least one has not ended, then returns true so a choice
// can be made. It returns false when the program finished, ended or was reaped.
bool Run::settle()
{
    for (;;) {
        if (ended_)
            return false;
        // event is read before the slots, so a change made after this read makes futex_wait return
        // at once instead of being missed.
        std::uint32_t seen = load(control_->event);
        read_slots();
        note_handler_posts();
        if (load(control_->finished) != 0)
            return false;
        bool running = std::any_of(
            threads_.begin(), threads_.end(), [](const Thread& t) { return t.state == State::running; });
        bool all_ended = std::all_of(
            threads_.begin(), threads_.end(), [](const Thread& t) { return t.state == State::ended; });
        // Once every thread has ended, the process ends by itself.
        if (!running && !all_ended)
            return true;
        // Waits at most 10 ms before reading everything again, and drains output so a program
        // stuck on a full pipe can go on.
        futex_wait(&control_->event, seen, 10);
        drain(false);
        if (reaped())
            return false;
    }
}

// Says what stops the thread at index, judged from the model in owner_, sem_value_, cond_waiters_
// and waits_on rather than by asking the program. A default Blocked means nothing stops it.
Blocked Run::blocked(std::size_t index) const
{
    const Thread& t = threads_[index];
    if (t.state == State::running)
        return {Blocked::running};
    if (t.state == State::outside)
        return {Blocked::outside};
    if (t.state != State::parked)
        return {};
    auto mutex_blocks = [&](std::uint64_t mutex) -> Blocked {
        auto held = owner_.find(mutex);
        if (held == owner_.end())
            return {};
        // A thread that holds the mutex itself is blocked only when busy is set, with -1 as the
        // holder.
        if (held->second == t.number)
            return t.busy ? Blocked{Blocked::mutex, mutex, -1} : Blocked{};
        // An owner of -2 is reported as holder 0.
        return {Blocked::mutex, mutex, held->second == -2 ? 0 : held->second};
    };
    switch (t.op) {
    case Op::lock:
        return mutex_blocks(t.object);
    case Op::print: {
        // A print takes its stream's lock, which flockfile may hold.
        auto held = owner_.find(t.object);
        if (t.object != 0 && held != owner_.end() && held->second != t.number)
            return {Blocked::mutex, t.object, held->second};
        return {};
    }
    // A thread back from a condition wait must first be woken, by a signal or broadcast in go
    // clearing waits_on, and then get the mutex in object2 back.
    case Op::relock:
        if (t.waits_on != 0)
            return {Blocked::condition, t.waits_on};
        return mutex_blocks(t.object2);
    case Op::sem_wait: {
        auto value = sem_value_.find(t.object);
        // Without a model value, the thread's own reported value is used; zero or less blocks, so
        // a value of 0 holds the waiter until a post makes it 1.
        if ((value != sem_value_.end() ? value->second : t.value) <= 0)
            return {Blocked::semaphore, t.object};
        return {};
    }
    case Op::join: {
        // The joined thread is found by its handle; when none matches (0), the join is not held
        // back.
        int joined = thread_of_handle(static_cast<std::uint64_t>(t.value));
        if (joined > 0 && threads_[static_cast<std::size_t>(joined) - 1].state != State::ended)
            return {Blocked::join, 0, joined};
        return {};
    }
    default:
        return {};
    }
}

// A thread in an outside call counts as ready only when the caller asks for that; go then waits
// for it to park.
bool Run::ready(std::size_t index, bool outside_counts) const
{
    const Thread& t = threads_[index];
    if (t.state == State::outside)
        return outside_counts;
    return t.state == State::parked && blocked(index).kind == Blocked::none;
}

std::vector<std::size_t> Run::ready_threads(bool outside_counts) const
{
    std::vector<std::size_t> ready_ones;
    for (std::size_t i = 0; i < threads_.size(); ++i)
        if (ready(i, outside_counts))
            ready_ones.push_back(i);
    return ready_ones;
}

// Maps a thread handle to its number, or 0 when the handle is 0 or matches no thread.
int Run::thread_of_handle(std::uint64_t self) const
{
    for (const Thread& t : threads_)
        if (t.self == self && self != 0)
            return t.number;
    return 0;
}

// Applies the parked call's effect to the model, then releases the thread by marking its slot
// running, setting go to 1 and waking it.
void Run::go(std::size_t index)
{
    // A thread in an outside call is waited for: it takes its turn once the call has come back.
    while (threads_[index].state == State::outside && !ended_) {
        std::uint32_t seen = load(control_->event);
        read_slots();
        if (threads_[index].state != State::outside)
            break;
        futex_wait(&control_->event, seen, 10);
        drain(false);
        reaped();
    }
    // A thread that ended, or is no longer parked after the wait above, is not released.
    if (ended_ || threads_[index].state != State::parked)
        return;
    Thread& t = threads_[index];
    switch (t.op) {
    case Op::lock:
    case Op::relock: {
        std::uint64_t mutex = t.op == Op::relock ? t.object2 : t.object;
        owner_[mutex] = t.number;
        ++depth_[mutex];
        break;
    }
    // depth counts nested locks; the owner is dropped only when it falls to zero.
    case Op::unlock:
        if (--depth_[t.object] <= 0) {
            owner_.erase(t.object);
            depth_.erase(t.object);
        }
        break;
    // A wait releases the mutex in object2 whatever its depth, and queues the thread on the
    // condition in object, so its relock stays blocked until it is woken.
    case Op::wait:
        owner_.erase(t.object2);
        depth_.erase(t.object2);
        t.waits_on = t.object;
        cond_waiters_[t.object].push_back(t.number);
        break;
    // Waiters are woken first in, first out: signal wakes one, broadcast all, and a signal with no
    // waiter wakes nobody.
    case Op::signal:
    case Op::broadcast: {
        std::vector<int>& waiters = cond_waiters_[t.object];
        while (!waiters.empty()) {
            threads_[static_cast<std::size_t>(waiters.front()) - 1].waits_on = 0;
            waiters.erase(waiters.begin());
            if (t.op == Op::signal)
                break;
        }
        break;
    }
    // The model value follows every wait and post, so blocked() can judge sem_wait without asking
    // the program.
    case Op::sem_wait:
        --sem_value_[t.object];
        break;
    case Op::sem_post:
        ++sem_value_[t.object];
        break;
    default:
        break;
    }
    // Remembered so that read_slots treats this thread's next park as a new call.
    last_ = static_cast<int>(index);
    Slot& slot = control_->slot[index];
    t.state = State::running;
    // The slot's state is stored before go, so once the thread is woken the control block already
    // shows it running.
    __atomic_store_n(&slot.state, static_cast<std::uint32_t>(State::running), __ATOMIC_RELEASE);
    __atomic_store_n(&slot.go, 1, __ATOMIC_RELEASE);
    futex_wake(&slot.go);
}

// Checks without blocking whether the program has ended; if so, records its status and drains the
// rest of its output.
bool Run::reaped()
{
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_)
        return false;
    ended_ = true;
    status_ = status;
    drain(true);
    return true;
}

// event is read before the kill so a handler's report is not missed; the loop then waits up to
// about 200 ms, 20 waits of 10 ms.
void Run::send(int signal)
{
    std::uint32_t seen = load(control_->event);
    kill(pid_, signal);
    // A handler that posts tells us at once; one that does nothing we see, or a default action that
    // ends the program, is given a moment.
    for (int waited = 0; waited < 20 && load(control_->event) == seen && !ended_; ++waited) {
        futex_wait(&control_->event, seen, 10);
        reaped();
    }
    // Handler posts are folded in even when they arrived after the loop gave up.
    note_handler_posts();
}

void Run::type_enter() const
{
    if (input_fd_ >= 0)
        (void)!write(input_fd_, "\n", 1);  // a program that stopped reading needs no more
}

// Bit n of the mask stands for signal n; signal 64 and above or nonpositive numbers give false,
// since shifting by 64 does not fit a 64-bit mask.
bool Run::handles(int signal) const
{
    return signal > 0 && signal < 64 && (control_->handled_signals & (std::uint64_t{1} << signal)) != 0;
}

bool Run::ignores(int signal) const
{
    return signal > 0 && signal < 64 && (control_->ignored_signals & (std::uint64_t{1} << signal)) != 0;
}

// Drains first, so the returned text holds everything written so far, and leaves output_ empty.
std::string Run::take_output()
{
    drain(false);
    std::string taken;
    taken.swap(output_);
    return taken;
}

// Waits for the program to end, killing it first when kill_it is set, and reports how it ended and
// whether the preload attached.
Outcome Run::finish(bool kill_it)
{
    if (!ended_) {
        if (kill_it)
            kill(pid_, SIGKILL);
        // Main has returned: the process ends by itself, unless a handler at exit waits on a thread
        // that is parked for good; then it is ended after a few seconds.
        for (int waited = 0; !ended_; ++waited) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                status_ = status;
            } else {
                // Each round of drain(true) polls at least 20 ms when no output comes, so 250
                // rounds give a few seconds before SIGKILL.
                if (waited == 250)
                    kill(pid_, SIGKILL);
                drain(true);
            }
        }
    }
    drain(true);
    Outcome outcome;
    outcome.killed = WIFSIGNALED(status_);
    // The signal number when killed, else the exit status.
    outcome.value = outcome.killed ? WTERMSIG(status_) : WEXITSTATUS(status_);
    outcome.attached = load(control_->attached) != 0;
    return outcome;
}

// Names an address for display: 0 has no name, the addresses recorded as stdout_file and
// stderr_file are named as such, and others are looked up in the program's symbols.
std::optional<std::string> Run::name_of(std::uint64_t address)
{
    if (address == 0)
        return std::nullopt;
    if (address == control_->stdout_file)
        return "stdout";
    if (address == control_->stderr_file)
        return "stderr";
    // Symbols are loaded once, with the bias the preload reported, and only after it has attached;
    // before that, no lookup is tried.
    if (!symbols_ && load(control_->attached) != 0)
        symbols_ = Symbols::of_file(path_, control_->bias);
    if (!symbols_)
        return std::nullopt;
    return symbols_->covering(address);
}

}  // namespace demo::step
