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

// Threads: each new thread starts in started(), which notes its start and end around its routine.
struct Start {
    void* (*routine)(void*);
    void* arg;
    std::int64_t token;
};
std::atomic<std::int64_t> tokens{0};

void* started(void* given)
{
    Start start = *static_cast<Start*>(given);
    std::free(given);
    append({.call = Call::ThreadStart,
        .object = reinterpret_cast<void*>(start.routine),
        .value = static_cast<std::int64_t>(pthread_self()),
        .extra = start.token});
    void* result = start.routine(start.arg);
    append({.call = Call::ThreadEnd, .object = reinterpret_cast<void*>(start.routine)});
    return result;
}

// A wait on a condition variable, which lets go of the mutex while it waits.
template <typename Real> int cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex, const Real& call)
{
    auto held = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(mutex));
    append({.call = Call::CondWait, .object = cond, .extra = held});
    int result = call();
    KeepErrno keep;
    append({.call = Call::CondWoken, .number = result, .object = cond, .extra = held});
    return result;
}

}  // namespace

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg)
{
    if (header == nullptr)
        return real_pthread_create(thread, attr, routine, arg);
    auto* start = static_cast<Start*>(std::malloc(sizeof(Start)));
    if (start == nullptr)
        return real_pthread_create(thread, attr, routine, arg);
    std::int64_t token = ++tokens;
    *start = {routine, arg, token};
    // Noted after the call, for the new thread's handle, but timed before it, for its place.
    std::int64_t time = now();
    int result = real_pthread_create(thread, attr, started, start);
    KeepErrno keep;
    if (result != 0)
        std::free(start);
    append({.call = Call::ThreadCreate,
        .number = result,
        .object = reinterpret_cast<void*>(routine),
        .value = result == 0 ? static_cast<std::int64_t>(*thread) : 0,
        .extra = token,
        .flags = static_cast<std::uint16_t>(result != 0 ? Failed : 0),
        .time = time});
    return result;
}

int pthread_join(pthread_t thread, void** result)
{
    append({.call = Call::JoinBegin, .value = static_cast<std::int64_t>(thread)});
    int outcome = real_pthread_join(thread, result);
    KeepErrno keep;
    append({.call = Call::JoinEnd, .number = outcome, .value = static_cast<std::int64_t>(thread)});
    return outcome;
}

void pthread_exit(void* result)
{
    append({.call = Call::ThreadExit});
    real_pthread_exit(result);
    __builtin_unreachable();
}

int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    if (header == nullptr)
        return real_pthread_mutex_lock(mutex);
    if (real_pthread_mutex_trylock(mutex) == 0) {
        append({.call = Call::MutexTake, .object = mutex});
        return 0;
    }
    append({.call = Call::MutexWait, .object = mutex});
    int result = real_pthread_mutex_lock(mutex);
    KeepErrno keep;
    append({.call = Call::MutexTake, .number = result, .object = mutex, .flags = Waited});
    return result;
}

int pthread_mutex_trylock(pthread_mutex_t* mutex)
{
    int result = real_pthread_mutex_trylock(mutex);
    KeepErrno keep;
    append({.call = result == 0 ? Call::MutexTake : Call::MutexBusy, .object = mutex});
    return result;
}

int pthread_mutex_unlock(pthread_mutex_t* mutex)
{
    // Noted first, so that the release comes before the take it lets happen.
    append({.call = Call::MutexRelease, .object = mutex});
    return real_pthread_mutex_unlock(mutex);
}

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex)
{
    return cond_wait(cond, mutex, [&] { return real_pthread_cond_wait(cond, mutex); });
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec* until)
{
    return cond_wait(cond, mutex, [&] { return real_pthread_cond_timedwait(cond, mutex, until); });
}

int pthread_cond_signal(pthread_cond_t* cond)
{
    append({.call = Call::CondSignal, .object = cond});
    return real_pthread_cond_signal(cond);
}

int pthread_cond_broadcast(pthread_cond_t* cond)
{
    append({.call = Call::CondBroadcast, .object = cond});
    return real_pthread_cond_broadcast(cond);
}

int sem_init(sem_t* sem, int shared, unsigned value)
{
    int result = real_sem_init(sem, shared, value);
    KeepErrno keep;
    append({.call = Call::SemInit,
        .object = sem,
        .value = value,
        .flags = static_cast<std::uint16_t>(result != 0 ? Failed : 0)});
    return result;
}

namespace {
int value_of(sem_t* sem)
{
    int value = 0;
    sem_getvalue(sem, &value);  // cannot fail for a semaphore the program just used
    return value;
}

int note_take(sem_t* sem, int result, bool waited)
{
    int error = errno;
    if (result == 0)
        append({.call = Call::SemTake,
            .object = sem,
            .value = value_of(sem),
            .flags = static_cast<std::uint16_t>(waited ? Waited : 0)});
    else
        append({.call = Call::SemFail, .number = error, .object = sem});
    errno = error;
    return result;
}
}  // namespace

int sem_wait(sem_t* sem)
{
    if (header == nullptr)
        return real_sem_wait(sem);
    int saved = errno;
    if (real_sem_trywait(sem) == 0)
        return note_take(sem, 0, false);
    errno = saved;
    append({.call = Call::SemWait, .object = sem, .value = value_of(sem)});
    int result = real_sem_wait(sem);
    return note_take(sem, result, true);
}

int sem_trywait(sem_t* sem)
{
    int result = real_sem_trywait(sem);
    return note_take(sem, result, false);
}

int sem_timedwait(sem_t* sem, const timespec* until)
{
    if (header == nullptr)
        return real_sem_timedwait(sem, until);
    int saved = errno;
    if (real_sem_trywait(sem) == 0)
        return note_take(sem, 0, false);
    errno = saved;
    append({.call = Call::SemWait, .object = sem, .value = value_of(sem)});
    int result = real_sem_timedwait(sem, until);
    return note_take(sem, result, true);
}

int sem_post(sem_t* sem)
{
    // Timed before the post, so that the wake it causes never seems to come first.
    std::int64_t time = now();
    int result = real_sem_post(sem);
    KeepErrno keep;
    append({.call = Call::SemPost,
        .object = sem,
        .value = value_of(sem),
        .flags = static_cast<std::uint16_t>(result != 0 ? Failed : 0),
        .time = time});
    return result;
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name, performance-no-int-to-ptr)
