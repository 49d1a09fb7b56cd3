// The time-scaling preload library: makes a program's sleeps and timers run POSIX_DEMOS_TIME_SCALE
// times faster, so that a 100-second handler run takes a second in the tour and less in a test. No
// program links it. Every way a program may sleep or set a timer is covered, so that how a learner
// spelled the pause never decides how long it takes: sleep, usleep, nanosleep, clock_nanosleep (which
// C++'s std::this_thread::sleep_for reaches through nanosleep), alarm, setitimer and getitimer. What
// they give back (time left, an old timer) is scaled back, so the program sees the values it would see
// unscaled.
//
// All of them may run inside signal handlers (programs sleep in handlers and re-arm alarms there),
// so they make plain system calls only, and the scale is read once at load. They call the kernel
// directly, not the C library's functions of the same name, which would be these again.

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

double scale = 1;

__attribute__((constructor)) void read_scale()
{
    if (const char* text = std::getenv("POSIX_DEMOS_TIME_SCALE")) {
        double value = std::strtod(text, nullptr);
        if (value > 0)
            scale = value;
    }
}

constexpr std::int64_t billion = 1000000000;

std::int64_t nanoseconds_of(const timespec& t)
{
    return static_cast<std::int64_t>(t.tv_sec) * billion + t.tv_nsec;
}

timespec timespec_of(std::int64_t ns)
{
    return {static_cast<time_t>(ns / billion), static_cast<long>(ns % billion)};
}

// A span of the program's clock as it passes here, and back; never zero for a span that was not.
std::int64_t real_ns(std::int64_t program_ns)
{
    auto ns = static_cast<std::int64_t>(std::llround(static_cast<double>(program_ns) / scale));
    return program_ns > 0 && ns == 0 ? 1 : ns;
}

std::int64_t program_ns(std::int64_t real)
{
    return static_cast<std::int64_t>(std::llround(static_cast<double>(real) * scale));
}

timeval real_timeval(const timeval& program)
{
    std::int64_t us =
        real_ns((static_cast<std::int64_t>(program.tv_sec) * 1000000 + program.tv_usec) * 1000) / 1000;
    if (us == 0 && (program.tv_sec != 0 || program.tv_usec != 0))
        us = 1;
    return {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

timeval program_timeval(const timeval& real)
{
    std::int64_t us =
        program_ns((static_cast<std::int64_t>(real.tv_sec) * 1000000 + real.tv_usec) * 1000) / 1000;
    return {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// Seconds of the program's clock, rounded to the nearest as the C library rounds them; an alarm that
// is still set is never reported as zero seconds away.
unsigned program_seconds(std::int64_t real, bool still_set)
{
    double seconds = std::floor(static_cast<double>(real) * scale / billion + 0.5);
    if (seconds < 1 && still_set && real > 0)
        seconds = 1;
    return seconds > 0 ? static_cast<unsigned>(seconds) : 0;
}

// The kernel's clock_nanosleep, relative: 0, or the error number; `left` gets the real time left.
int real_sleep(clockid_t clock, std::int64_t real, timespec* left)
{
    timespec want = timespec_of(real);
    long result = syscall(SYS_clock_nanosleep, clock, 0, &want, left);
    return result == 0 ? 0 : errno;
}

int scaled_sleep(clockid_t clock, const timespec& asked, timespec* remaining)
{
    if (asked.tv_nsec < 0 || asked.tv_nsec >= billion || asked.tv_sec < 0)
        return EINVAL;
    timespec left{};
    int error = real_sleep(clock, real_ns(nanoseconds_of(asked)), &left);
    if (error == EINTR && remaining != nullptr)
        *remaining = timespec_of(program_ns(nanoseconds_of(left)));
    return error;
}

int real_setitimer(int which, const itimerval* next, itimerval* previous)
{
    return static_cast<int>(syscall(SYS_setitimer, which, next, previous));
}

}  // namespace

// The C library declares these with reserved parameter names, which we may not use.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)

extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec* asked, timespec* remaining)
{
    int saved = errno;
    int error = 0;
    if ((flags & TIMER_ABSTIME) != 0) {
        // A moment on the clock: the span from now to it passes faster, as any other.
        timespec now{};
        if (clock_gettime(clock, &now) != 0) {
            error = errno;
        } else {
            std::int64_t span = nanoseconds_of(*asked) - nanoseconds_of(now);
            error = span > 0 ? real_sleep(clock, real_ns(span), nullptr) : 0;
        }
    } else {
        error = scaled_sleep(clock, *asked, remaining);
    }
    errno = saved;
    return error;
}

extern "C" int nanosleep(const timespec* asked, timespec* remaining)
{
    int error = scaled_sleep(CLOCK_REALTIME, *asked, remaining);
    if (error == 0)
        return 0;
    errno = error;
    return -1;
}

extern "C" int usleep(useconds_t microseconds)
{
    int error = real_sleep(CLOCK_REALTIME, real_ns(std::int64_t{microseconds} * 1000), nullptr);
    if (error == 0)
        return 0;
    errno = error;
    return -1;
}

extern "C" unsigned int sleep(unsigned int seconds)
{
    int saved = errno;
    timespec left{};
    unsigned result = 0;
    if (real_sleep(CLOCK_REALTIME, real_ns(std::int64_t{seconds} * billion), &left) == EINTR)
        result = program_seconds(nanoseconds_of(left), false);
    errno = saved;
    return result;
}

extern "C" int setitimer(int which, const itimerval* next, itimerval* previous)
{
    itimerval real{};
    if (next != nullptr)
        real = {real_timeval(next->it_interval), real_timeval(next->it_value)};
    itimerval old{};
    if (real_setitimer(which, next != nullptr ? &real : nullptr, &old) != 0)
        return -1;
    if (previous != nullptr)
        *previous = {program_timeval(old.it_interval), program_timeval(old.it_value)};
    return 0;
}

extern "C" int getitimer(int which, itimerval* current)
{
    itimerval real{};
    if (syscall(SYS_getitimer, which, &real) != 0)
        return -1;
    *current = {program_timeval(real.it_interval), program_timeval(real.it_value)};
    return 0;
}

extern "C" unsigned int alarm(unsigned int seconds)
{
    int saved = errno;
    itimerval next{};
    next.it_value = real_timeval({static_cast<time_t>(seconds), 0});
    itimerval previous{};
    real_setitimer(ITIMER_REAL, &next, &previous);
    errno = saved;
    return program_seconds(
        (static_cast<std::int64_t>(previous.it_value.tv_sec) * 1000000 + previous.it_value.tv_usec) * 1000,
        true);
}

// NOLINTEND(readability-inconsistent-declaration-parameter-name)
