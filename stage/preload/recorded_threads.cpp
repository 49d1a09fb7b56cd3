// The recorder's threads, mutexes, condition variables and semaphores: each call is noted around the
// real one, a wait as it begins and as it ends, so that the story shows who waited for whom.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <pthread.h>
#include <semaphore.h>

#include "recorder.hpp"

using namespace demo::trace;
using namespace recording;

// The interposers take the C library's declarations as they are (their parameter names differ from
// ours), and a handler or a start routine is kept as an address word, which is what a record holds.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name, performance-no-int-to-ptr)

namespace {

// Threads: each new thread starts in started(), which notes its start and end around its routine. A
// thread that ends another way (cancelled) is noted by a cleanup handler, which runs as it ends; the
// recorder is built without exceptions, so this is the C library's own, unwinding-free kind.
struct Start {
    void* (*routine)(void*);
    void* arg;
    std::int64_t token;
};
std::atomic<std::int64_t> tokens{0};
// Set by our pthread_exit, whose own record says how the thread ends.
__thread bool exiting __attribute__((tls_model("initial-exec"))) = false;

void ended_otherwise(void*)
{
    if (!exiting)
        note({.call = Call::ThreadCancelled});
}

void* started(void* given)
{
    Start start = *static_cast<Start*>(given);
    std::free(given);
    own_pid = 0;
    own_tid = 0;
    identify();
    note({.call = Call::ThreadStart,
        .object = reinterpret_cast<void*>(start.routine),
        .value = static_cast<std::int64_t>(pthread_self()),
        .extra = start.token});
    void* result = nullptr;
    pthread_cleanup_push(ended_otherwise, nullptr);
    result = start.routine(start.arg);
    pthread_cleanup_pop(0);
    note({.call = Call::ThreadEnd, .object = reinterpret_cast<void*>(start.routine)});
    return result;
}

std::uint16_t failed(int result)
{
    return result != 0 ? Failed : 0;
}

// A wait on a condition variable, which lets go of the mutex while it waits.
template <typename Real> int cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex, const Real& call)
{
    auto held = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(mutex));
    note({.call = Call::CondWait, .object = cond, .extra = held});
    int result = call();
    KeepErrno keep;
    note({.call = Call::CondWoken, .number = result, .object = cond, .extra = held, .flags = failed(result)});
    return result;
}

// Whether the real lock would find the mutex held by the caller itself and refuse at once (an
// error-checking mutex's EDEADLK), so that no wait is noted for it. The owner and kind are the C
// library's own fields of the mutex.
bool refuses_at_once(const pthread_mutex_t* mutex)
{
    identify();
    constexpr int tid_bits = 0x3fffffff;
    return (mutex->__data.__owner & tid_bits) == own_tid &&
        (mutex->__data.__kind & 3) == PTHREAD_MUTEX_ERRORCHECK;
}

}  // namespace

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg)
{
    if (header == nullptr)
        return real_pthread_create()(thread, attr, routine, arg);
    auto* start = static_cast<Start*>(std::malloc(sizeof(Start)));
    if (start == nullptr)
        return real_pthread_create()(thread, attr, routine, arg);
    std::int64_t token = ++tokens;
    *start = {routine, arg, token};
    // Noted after the call, for the new thread's handle, but timed before it, for its place.
    std::int64_t time = now();
    int result = real_pthread_create()(thread, attr, started, start);
    KeepErrno keep;
    if (result != 0)
        std::free(start);
    note({.call = Call::ThreadCreate,
        .number = result,
        .object = reinterpret_cast<void*>(routine),
        .value = result == 0 ? static_cast<std::int64_t>(*thread) : 0,
        .extra = token,
        .flags = failed(result),
        .time = time});
    return result;
}

int pthread_join(pthread_t thread, void** result)
{
    note({.call = Call::JoinBegin, .value = static_cast<std::int64_t>(thread)});
    int outcome = real_pthread_join()(thread, result);
    KeepErrno keep;
    note({.call = Call::JoinEnd,
        .number = outcome,
        .value = static_cast<std::int64_t>(thread),
        .flags = failed(outcome)});
    return outcome;
}

void pthread_exit(void* result)
{
    exiting = true;
    note({.call = Call::ThreadExit});
    real_pthread_exit()(result);
    __builtin_unreachable();
}

// A lock is tried first, so that only a lock that has to wait is noted as a wait. The try gives the
// lock's answer for every case but a held one: taken, taken from an owner who died (EOWNERDEAD, which
// the program must see), or refused.
int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    if (header == nullptr)
        return real_pthread_mutex_lock()(mutex);
    int tried = real_pthread_mutex_trylock()(mutex);
    if (tried == 0 || tried == EOWNERDEAD) {
        note({.call = Call::MutexTake, .number = tried, .object = mutex});
        return tried;
    }
    if (tried != EBUSY) {
        note({.call = Call::MutexFail, .number = tried, .object = mutex, .flags = Failed});
        return tried;
    }
    std::uint16_t waited = 0;
    if (!refuses_at_once(mutex)) {
        note({.call = Call::MutexWait, .object = mutex});
        waited = Waited;
    }
    int result = real_pthread_mutex_lock()(mutex);
    KeepErrno keep;
    if (result == 0 || result == EOWNERDEAD)
        note({.call = Call::MutexTake, .number = result, .object = mutex, .flags = waited});
    else
        note({.call = Call::MutexFail,
            .number = result,
            .object = mutex,
            .flags = static_cast<std::uint16_t>(waited | Failed)});
    return result;
}

int pthread_mutex_trylock(pthread_mutex_t* mutex)
{
    int result = real_pthread_mutex_trylock()(mutex);
    KeepErrno keep;
    if (result == 0 || result == EOWNERDEAD)
        note({.call = Call::MutexTake, .number = result, .object = mutex});
    else if (result == EBUSY)
        note({.call = Call::MutexBusy, .object = mutex});
    else
        note({.call = Call::MutexFail, .number = result, .object = mutex, .flags = Failed});
    return result;
}

int pthread_mutex_unlock(pthread_mutex_t* mutex)
{
    // Timed before the call, so that the release comes before the take it lets happen.
    std::int64_t time = header != nullptr ? now() : 0;
    int result = real_pthread_mutex_unlock()(mutex);
    KeepErrno keep;
    note({.call = Call::MutexRelease,
        .number = result,
        .object = mutex,
        .flags = failed(result),
        .time = time});
    return result;
}

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex)
{
    return cond_wait(cond, mutex, [&] { return real_pthread_cond_wait()(cond, mutex); });
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec* until)
{
    return cond_wait(cond, mutex, [&] { return real_pthread_cond_timedwait()(cond, mutex, until); });
}

int pthread_cond_signal(pthread_cond_t* cond)
{
    note({.call = Call::CondSignal, .object = cond});
    return real_pthread_cond_signal()(cond);
}

int pthread_cond_broadcast(pthread_cond_t* cond)
{
    note({.call = Call::CondBroadcast, .object = cond});
    return real_pthread_cond_broadcast()(cond);
}

int sem_init(sem_t* sem, int shared, unsigned value)
{
    int result = real_sem_init()(sem, shared, value);
    KeepErrno keep;
    note({.call = Call::SemInit,
        .number = result != 0 ? errno : 0,
        .object = sem,
        .value = value,
        .flags = failed(result)});
    return result;
}

}  // extern "C"

namespace {
int value_of(sem_t* sem)
{
    int value = 0;
    sem_getvalue(sem, &value);  // cannot fail for a semaphore the program just used
    return value;
}

int note_take(sem_t* sem, int result, int before, bool waited)
{
    int error = errno;
    if (result == 0)
        note({.call = Call::SemTake,
            .object = sem,
            .value = value_of(sem),
            .extra = before,
            .flags = static_cast<std::uint16_t>(waited ? Waited : 0)});
    else
        note({.call = Call::SemFail, .number = error, .object = sem, .flags = Failed});
    errno = error;
    return result;
}

// A take is tried first, so that only a take that has to wait is noted as a wait.
template <typename Real> int take(sem_t* sem, const Real& call)
{
    int saved = errno;
    int before = value_of(sem);
    if (real_sem_trywait()(sem) == 0)
        return note_take(sem, 0, before, false);
    if (errno != EAGAIN)
        return note_take(sem, -1, before, false);
    errno = saved;
    note({.call = Call::SemWait, .object = sem, .value = value_of(sem)});
    int result = call();
    return note_take(sem, result, 0, true);
}
}  // namespace

extern "C" {

int sem_wait(sem_t* sem)
{
    if (header == nullptr)
        return real_sem_wait()(sem);
    return take(sem, [&] { return real_sem_wait()(sem); });
}

int sem_trywait(sem_t* sem)
{
    if (header == nullptr)
        return real_sem_trywait()(sem);
    int before = value_of(sem);
    int result = real_sem_trywait()(sem);
    return note_take(sem, result, before, false);
}

int sem_timedwait(sem_t* sem, const timespec* until)
{
    if (header == nullptr)
        return real_sem_timedwait()(sem, until);
    return take(sem, [&] { return real_sem_timedwait()(sem, until); });
}

int sem_post(sem_t* sem)
{
    if (header == nullptr)
        return real_sem_post()(sem);
    // Timed before the post, so that the wake it causes never seems to come first.
    std::int64_t time = now();
    int result = real_sem_post()(sem);
    KeepErrno keep;
    note({.call = Call::SemPost,
        .number = result != 0 ? keep.saved : 0,
        .object = sem,
        .value = value_of(sem),
        .flags = failed(result),
        .time = time});
    return result;
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name, performance-no-int-to-ptr)
