/*
 * Names the system call a thread is in and sorts it into a kind of wait. call_name looks a number
 * up in the native table built here from <sys/syscall.h>, or hands a compat32 number to
 * call_name_32. waits_in then works on the name alone, so it has to know the names from both
 * tables, such as futex_time64 and waitpid, which only the 32-bit table holds.
 */
#include "calls.hpp"
#include "call_table.hpp"

#include <string_view>

#include <sys/syscall.h>

namespace demo {

namespace {

// The calls a thread of these programs, or of a program like them, may be found waiting in. Not
// every architecture has every one (arm64 has no pause, poll, select or epoll_wait): each is
// listed only where the C library defines it.
constexpr NamedCall calls[] = {
#ifdef SYS_read
    {SYS_read, "read"},
#endif
#ifdef SYS_write
    {SYS_write, "write"},
#endif
#ifdef SYS_close
    {SYS_close, "close"},
#endif
#ifdef SYS_poll
    {SYS_poll, "poll"},
#endif
#ifdef SYS_mmap
    {SYS_mmap, "mmap"},
#endif
#ifdef SYS_munmap
    {SYS_munmap, "munmap"},
#endif
#ifdef SYS_ioctl
    {SYS_ioctl, "ioctl"},
#endif
#ifdef SYS_pread64
    {SYS_pread64, "pread64"},
#endif
#ifdef SYS_readv
    {SYS_readv, "readv"},
#endif
#ifdef SYS_writev
    {SYS_writev, "writev"},
#endif
#ifdef SYS_select
    {SYS_select, "select"},
#endif
#ifdef SYS_sched_yield
    {SYS_sched_yield, "sched_yield"},
#endif
#ifdef SYS_pause
    {SYS_pause, "pause"},
#endif
#ifdef SYS_nanosleep
    {SYS_nanosleep, "nanosleep"},
#endif
#ifdef SYS_connect
    {SYS_connect, "connect"},
#endif
#ifdef SYS_accept
    {SYS_accept, "accept"},
#endif
#ifdef SYS_recvfrom
    {SYS_recvfrom, "recvfrom"},
#endif
#ifdef SYS_recvmsg
    {SYS_recvmsg, "recvmsg"},
#endif
#ifdef SYS_wait4
    {SYS_wait4, "wait4"},
#endif
#ifdef SYS_kill
    {SYS_kill, "kill"},
#endif
#ifdef SYS_semop
    {SYS_semop, "semop"},
#endif
#ifdef SYS_fcntl
    {SYS_fcntl, "fcntl"},
#endif
#ifdef SYS_flock
    {SYS_flock, "flock"},
#endif
#ifdef SYS_fsync
    {SYS_fsync, "fsync"},
#endif
#ifdef SYS_rt_sigtimedwait
    {SYS_rt_sigtimedwait, "rt_sigtimedwait"},
#endif
#ifdef SYS_rt_sigsuspend
    {SYS_rt_sigsuspend, "rt_sigsuspend"},
#endif
#ifdef SYS_getpriority
    {SYS_getpriority, "getpriority"},
#endif
#ifdef SYS_setpriority
    {SYS_setpriority, "setpriority"},
#endif
#ifdef SYS_futex
    {SYS_futex, "futex"},
#endif
#ifdef SYS_restart_syscall
    {SYS_restart_syscall, "restart_syscall"},
#endif
#ifdef SYS_semtimedop
    {SYS_semtimedop, "semtimedop"},
#endif
#ifdef SYS_clock_nanosleep
    {SYS_clock_nanosleep, "clock_nanosleep"},
#endif
#ifdef SYS_exit_group
    {SYS_exit_group, "exit_group"},
#endif
#ifdef SYS_epoll_wait
    {SYS_epoll_wait, "epoll_wait"},
#endif
#ifdef SYS_waitid
    {SYS_waitid, "waitid"},
#endif
#ifdef SYS_openat
    {SYS_openat, "openat"},
#endif
#ifdef SYS_pselect6
    {SYS_pselect6, "pselect6"},
#endif
#ifdef SYS_ppoll
    {SYS_ppoll, "ppoll"},
#endif
#ifdef SYS_epoll_pwait
    {SYS_epoll_pwait, "epoll_pwait"},
#endif
#ifdef SYS_accept4
    {SYS_accept4, "accept4"},
#endif
#ifdef SYS_epoll_pwait2
    {SYS_epoll_pwait2, "epoll_pwait2"},
#endif
#ifdef SYS_futex_waitv
    {SYS_futex_waitv, "futex_waitv"},
#endif
};

}  // namespace

// Only exact names count. Any name not listed here, such as poll, recvfrom or readv, comes back as
// other, as a name with a suffix not spelled out here does.
Waits waits_in(const char* name)
{
    // call_name gives null for a number its table lacks, so an unnamed call counts as other.
    if (name == nullptr)
        return Waits::other;
    std::string_view call = name;
    // futex_time64 reaches here only from the 32-bit table, where the time64 variants have numbers
    // of their own.
    if (call == "futex" || call == "futex_time64")
        return Waits::futex;
    if (call == "nanosleep" || call == "clock_nanosleep" || call == "clock_nanosleep_time64")
        return Waits::sleep;
    // waitpid, like sigsuspend below, appears only in the 32-bit table. The native table has
    // neither.
    if (call == "wait4" || call == "waitid" || call == "waitpid")
        return Waits::child;
    if (call == "pause" || call == "rt_sigsuspend" || call == "sigsuspend" || call == "rt_sigtimedwait" ||
        call == "rt_sigtimedwait_time64")
        return Waits::signal;
    // Only read itself counts as a read wait. readv, pread64 and recvmsg stay other.
    if (call == "read")
        return Waits::read;
    return Waits::other;
}

// Returns null when the chosen table has no entry for the number. A compat32 number is never
// looked up in the native table, where the same number may name another call.
const char* call_name(long number, Abi abi)
{
    if (abi == Abi::compat32)
        return call_name_32(number);
    return name_in(calls, number);
}

}  // namespace demo
