/*
 * Supplies call_name_32, the number-to-name lookup for 32-bit programs on a 64-bit kernel. Where
 * the kernel headers give the i386 numbers, it builds its own NamedCall table from the __NR_
 * macros and scans it with name_in. Elsewhere every number maps to null, so calls.cpp can call it
 * unconditionally.
 */
#include "call_table.hpp"
#include "calls.hpp"

// The 32-bit table of the kernel's own headers, where the build has one (x86-64, whose kernel runs
// i386 programs). Alone in this file: its names are the same as the native table's, with other
// numbers.
#if defined(__x86_64__) && __has_include(<asm/unistd_32.h>)
#include <asm/unistd_32.h>
// Both the table and the real call_name_32 are compiled under this flag. Without it, only the stub
// that names nothing is built.
#define POSIX_DEMOS_TABLE_32 1
#endif

namespace demo {

#ifdef POSIX_DEMOS_TABLE_32
namespace {

// Each entry is kept only where its macro exists. Besides the native table's names, it adds the
// time64 variants, waitpid, sigsuspend and _newselect, and socketcall and ipc, which carry several
// socket and System V operations under one number each.
constexpr NamedCall calls[] = {
#ifdef __NR_read
    {__NR_read, "read"},
#endif
#ifdef __NR_write
    {__NR_write, "write"},
#endif
#ifdef __NR_close
    {__NR_close, "close"},
#endif
#ifdef __NR_waitpid
    {__NR_waitpid, "waitpid"},
#endif
#ifdef __NR_nanosleep
    {__NR_nanosleep, "nanosleep"},
#endif
#ifdef __NR_pause
    {__NR_pause, "pause"},
#endif
#ifdef __NR_kill
    {__NR_kill, "kill"},
#endif
#ifdef __NR_ioctl
    {__NR_ioctl, "ioctl"},
#endif
#ifdef __NR_fcntl
    {__NR_fcntl, "fcntl"},
#endif
#ifdef __NR_select
    {__NR_select, "select"},
#endif
#ifdef __NR__newselect
    {__NR__newselect, "_newselect"},
#endif
#ifdef __NR_poll
    {__NR_poll, "poll"},
#endif
#ifdef __NR_readv
    {__NR_readv, "readv"},
#endif
#ifdef __NR_writev
    {__NR_writev, "writev"},
#endif
#ifdef __NR_sched_yield
    {__NR_sched_yield, "sched_yield"},
#endif
#ifdef __NR_wait4
    {__NR_wait4, "wait4"},
#endif
#ifdef __NR_sigsuspend
    {__NR_sigsuspend, "sigsuspend"},
#endif
#ifdef __NR_rt_sigsuspend
    {__NR_rt_sigsuspend, "rt_sigsuspend"},
#endif
#ifdef __NR_rt_sigtimedwait
    {__NR_rt_sigtimedwait, "rt_sigtimedwait"},
#endif
#ifdef __NR_rt_sigtimedwait_time64
    {__NR_rt_sigtimedwait_time64, "rt_sigtimedwait_time64"},
#endif
#ifdef __NR_getpriority
    {__NR_getpriority, "getpriority"},
#endif
#ifdef __NR_setpriority
    {__NR_setpriority, "setpriority"},
#endif
#ifdef __NR_futex
    {__NR_futex, "futex"},
#endif
#ifdef __NR_futex_time64
    {__NR_futex_time64, "futex_time64"},
#endif
#ifdef __NR_restart_syscall
    {__NR_restart_syscall, "restart_syscall"},
#endif
#ifdef __NR_clock_nanosleep
    {__NR_clock_nanosleep, "clock_nanosleep"},
#endif
#ifdef __NR_clock_nanosleep_time64
    {__NR_clock_nanosleep_time64, "clock_nanosleep_time64"},
#endif
#ifdef __NR_exit_group
    {__NR_exit_group, "exit_group"},
#endif
#ifdef __NR_epoll_wait
    {__NR_epoll_wait, "epoll_wait"},
#endif
#ifdef __NR_waitid
    {__NR_waitid, "waitid"},
#endif
#ifdef __NR_openat
    {__NR_openat, "openat"},
#endif
#ifdef __NR_pselect6
    {__NR_pselect6, "pselect6"},
#endif
#ifdef __NR_pselect6_time64
    {__NR_pselect6_time64, "pselect6_time64"},
#endif
#ifdef __NR_ppoll
    {__NR_ppoll, "ppoll"},
#endif
#ifdef __NR_ppoll_time64
    {__NR_ppoll_time64, "ppoll_time64"},
#endif
#ifdef __NR_epoll_pwait
    {__NR_epoll_pwait, "epoll_pwait"},
#endif
#ifdef __NR_epoll_pwait2
    {__NR_epoll_pwait2, "epoll_pwait2"},
#endif
#ifdef __NR_socketcall
    {__NR_socketcall, "socketcall"},
#endif
#ifdef __NR_ipc
    {__NR_ipc, "ipc"},
#endif
#ifdef __NR_futex_waitv
    {__NR_futex_waitv, "futex_waitv"},
#endif
#ifdef __NR_mmap2
    {__NR_mmap2, "mmap2"},
#endif
#ifdef __NR_munmap
    {__NR_munmap, "munmap"},
#endif
};

}  // namespace

const char* call_name_32(long number)
{
    // A linear scan. A number missing here gives null, never the name a native table would give
    // it.
    return name_in(calls, number);
}
#else
// The parameter is left unnamed because this stub never reads it.
const char* call_name_32(long)
{
    // Every number is unnamed here, so call_name gives null for any compat32 thread and waits_in
    // reports it as other.
    return nullptr;
}
#endif

}  // namespace demo
