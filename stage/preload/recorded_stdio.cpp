// The recorder's output and input: what the program printed to its standard output and error, by
// write() or by stdio, and what it read from the keyboard.
//
// Each print is noted once, with all its bytes, at the time the program handed them over:
// - write() or writev() to fd 1 or 2: the bytes the kernel took (none, and the error, when it
//   failed), a writev's pieces as one print (C++ streams that are not synchronised with stdio write
//   a long text and what they held before it so);
// - a stdio call on a stream of fd 1 or 2: the bytes the call took, after it returned, timed as it
//   began; printf's are formatted once, by us, and handed to the stream as they are;
// - the putc_unlocked family, macros that write into the stream's buffer without a call: a line-
//   buffered or unbuffered stream sends every byte through __overflow, which we see; a fully buffered
//   one (a file, a pipe) shows them in its buffer, noted at the stream's next call we see, its flush,
//   a fork, an exec, exit, or the end of main;
// - a fork's child that will flush what its parent's buffer held prints it too: noted in the child
//   when it shows (not at all if the child ends by _exit, which flushes nothing).
// Not seen: other file descriptors, send, the wide-character calls, and what the C library
// writes by itself (a failed assertion's message). Bytes left in a buffer at _exit, exec or a crash
// are noted though never written, except the ones only a macro put there.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "recorder.hpp"

using namespace demo::trace;
using namespace recording;

// The interposers take the C library's declarations as they are (their parameter names differ from
// ours), and a handler or a start routine is kept as an address word, which is what a record holds.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name, performance-no-int-to-ptr)

extern "C" int __vsnprintf_chk(char*, std::size_t, int, std::size_t, const char*, va_list);

namespace {

// A standard stream's buffer as we last saw it: bytes past `ptr` that were not there are a macro's.
struct Watched {
    FILE* stream;
    char* base;
    char* ptr;
};
Watched watched[2];

// The stream's fields are the C library's own (fileno() would take the stream's lock).
int stream_fd(const FILE* stream)
{
    return stream != nullptr ? stream->_fileno : -1;
}

bool standard_fd(int fd)
{
    return fd == 1 || fd == 2;
}

bool watching(const FILE* stream)
{
    return header != nullptr && standard_fd(stream_fd(stream));
}

// A call on a standard stream: under the stream's lock (the C library's, which the call takes again),
// the macros' bytes since the last call first, then the call, timed as it began, then its own bytes.
template <typename Real, typename Noted> auto printing(FILE* stream, const Real& call, const Noted& noted)
{
    if (!watching(stream))
        return call();
    flockfile(stream);
    catch_up(stream);
    std::int64_t time = now();
    auto result = call();
    {
        KeepErrno keep;
        noted(result, time, keep.saved);
        seen(stream);
    }
    funlockfile(stream);
    return result;
}

void note_failure(int fd, std::int64_t time, int error)
{
    note({.call = Call::Print, .number = fd, .extra = error, .flags = Failed, .time = time});
}

// A write to a standard descriptor: its bytes noted as far as the kernel took them, which it could
// read (a bad pointer fails with EFAULT, not in our copy), or its failure; timed as it began.
template <typename Real, typename Taken> ssize_t written(int fd, const Real& call, const Taken& noted)
{
    std::int64_t time = now();
    ssize_t result = call();
    KeepErrno keep;
    if (result > 0)
        noted(time, static_cast<std::size_t>(result));
    else if (result < 0)
        note_failure(fd, time, keep.saved);
    return result;
}

// Formats as printf would and hands the text to the stream: one formatting, the same text, result
// and errno. A text too long for our stack in a handler (where malloc is not safe) goes to the real
// call, noted only as far as it fits.
int print_formatted(FILE* stream, const char* format, va_list args, int check)
{
    char local[1024];
    va_list copy;
    va_copy(copy, args);
    // The caller started the list, which the analyzer does not follow into the interposers below.
    // NOLINTBEGIN(clang-analyzer-valist.Uninitialized)
    int length = check > 0 ? __vsnprintf_chk(local, sizeof local, check, sizeof local, format, copy)
                           : std::vsnprintf(local, sizeof local, format, copy);
    va_end(copy);
    char* text = local;
    bool whole = length >= 0 && static_cast<std::size_t>(length) < sizeof local;
    if (length >= 0 && !whole && handling == 0) {
        text = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1));
        if (text != nullptr) {
            va_copy(copy, args);
            length = check > 0 ? __vsnprintf_chk(text, static_cast<std::size_t>(length) + 1, check,
                                     static_cast<std::size_t>(length) + 1, format, copy)
                               : std::vsnprintf(text, static_cast<std::size_t>(length) + 1, format, copy);
            va_end(copy);
            whole = length >= 0;
        }
    }
    // NOLINTEND(clang-analyzer-valist.Uninitialized)
    int fd = stream_fd(stream);
    int result = 0;
    if (whole) {
        auto size = static_cast<std::size_t>(length);
        flockfile(stream);
        catch_up(stream);
        std::int64_t time = now();
        std::size_t done = size > 0 ? real_fwrite()(text, 1, size, stream) : 0;
        result = done == size ? length : -1;
        KeepErrno keep;
        if (done > 0)
            note_print(fd, time, text, done);
        else if (result < 0)
            note_failure(fd, time, keep.saved);
        seen(stream);
        funlockfile(stream);
    } else {
        std::int64_t time = now();
        result = check > 0 ? real_vfprintf_chk()(stream, check, format, args)
                           : real_vfprintf()(stream, format, args);
        KeepErrno keep;
        if (result > 0 && length > 0)
            note_print(fd, time, local, sizeof local - 1);
        seen(stream);
    }
    if (text != local)
        std::free(text);
    return result;
}

int note_vprintf(FILE* stream, const char* format, va_list args, int check = -1)
{
    if (!watching(stream)) {
        if (check > 0 && real_vfprintf_chk() != nullptr)
            return real_vfprintf_chk()(stream, check, format, args);
        return real_vfprintf()(stream, format, args);
    }
    return print_formatted(stream, format, args, check);
}

// A character put by a call.
template <typename Real> int put_char(int c, FILE* stream, const Real& call)
{
    return printing(stream, call, [&](int result, std::int64_t time, int error) {
        char byte = static_cast<char>(c);
        if (result != EOF)
            note_print(stream_fd(stream), time, &byte, 1);
        else
            note_failure(stream_fd(stream), time, error);
    });
}

// A string put by a call, and a newline after it for puts.
template <typename Real> int put_text(const char* text, FILE* stream, bool newline, const Real& call)
{
    return printing(stream, call, [&](int result, std::int64_t time, int error) {
        if (result != EOF)
            note_print(
                stream_fd(stream), time, text, std::strlen(text), newline ? "\n" : nullptr, newline ? 1 : 0);
        else
            note_failure(stream_fd(stream), time, error);
    });
}

template <typename Real>
std::size_t put_items(const void* data, std::size_t size, FILE* stream, const Real& call)
{
    return printing(stream, call, [&](std::size_t items, std::int64_t time, int error) {
        if (items > 0 && size > 0)
            note_print(stream_fd(stream), time, static_cast<const char*>(data), items * size);
        else if (ferror_unlocked(stream) != 0)
            note_failure(stream_fd(stream), time, error);
    });
}

// A message the C library formats itself (perror, psignal), as it will print it.
template <typename Real> void put_message(const char* text, const char* message, const Real& call)
{
    if (!watching(stderr)) {
        call();
        return;
    }
    char line[1024];
    int length = text != nullptr && *text != '\0'
        ? std::snprintf(line, sizeof line, "%s: %s\n", text, message)
        : std::snprintf(line, sizeof line, "%s\n", message);
    printing(
        stderr,
        [&] {
            call();
            return 0;
        },
        [&](int, std::int64_t time, int) {
            if (length > 0)
                note_print(2, time, line,
                    static_cast<std::size_t>(length) < sizeof line ? static_cast<std::size_t>(length)
                                                                   : sizeof line - 1);
        });
}

}  // namespace

#pragma GCC visibility push(hidden)
namespace recording {

void catch_up(FILE* stream)
{
    int fd = stream_fd(stream);
    if (header == nullptr || !standard_fd(fd))
        return;
    Watched& was = watched[fd - 1];
    char* base = stream->_IO_write_base;
    char* ptr = stream->_IO_write_ptr;
    if (was.stream == stream && was.base == base && base != nullptr && was.ptr >= base && ptr > was.ptr) {
        KeepErrno keep;
        note_print(fd, now(), was.ptr, static_cast<std::size_t>(ptr - was.ptr));
    }
    was = {stream, base, ptr};
}

void seen(FILE* stream)
{
    int fd = stream_fd(stream);
    if (header != nullptr && standard_fd(fd))
        watched[fd - 1] = {stream, stream->_IO_write_base, stream->_IO_write_ptr};
}

// Where the program may be ending, with other threads still printing: a stream another thread holds
// is left as it is, as the C library's own flush at exit leaves it.
void catch_up_standard()
{
    for (FILE* stream : {stdout, stderr}) {
        if (header == nullptr || stream == nullptr || ftrylockfile(stream) != 0)
            continue;
        catch_up(stream);
        funlockfile(stream);
    }
}

void forked_streams()
{
    for (Watched& was : watched) {
        if (was.stream != nullptr && was.base == was.stream->_IO_write_base)
            was.ptr = was.base;
    }
}

}  // namespace recording
#pragma GCC visibility pop

extern "C" {

// Reads: what the person typed, as the program took it.
ssize_t read(int fd, void* buffer, std::size_t count)
{
    if (header == nullptr || fd != 0)
        return real_read()(fd, buffer, count);
    note({.call = Call::ReadBegin, .number = fd});
    ssize_t result = real_read()(fd, buffer, count);
    KeepErrno keep;
    note({.call = Call::ReadEnd,
             .number = fd,
             .value = result,
             .extra = result < 0 ? keep.saved : 0,
             .flags = static_cast<std::uint16_t>(result < 0 ? Failed : 0)},
        static_cast<const char*>(buffer), result > 0 ? static_cast<std::size_t>(result) : 0);
    return result;
}

namespace {
int note_getc(FILE* stream, int (*real)(FILE*))
{
    if (header == nullptr || stream_fd(stream) != 0)
        return real(stream);
    int fd = stream_fd(stream);
    note({.call = Call::ReadBegin, .number = fd});
    int got = real(stream);
    KeepErrno keep;
    char byte = static_cast<char>(got);
    note({.call = Call::ReadEnd, .number = fd, .value = got == EOF ? 0 : 1}, &byte, got == EOF ? 0 : 1);
    return got;
}
}  // namespace

// getchar, putchar, vprintf and the unlocked putc family have inline definitions in the C library's
// headers when optimising: ours take their symbol names by label.
int recorded_getchar() __asm__("getchar");
int recorded_getchar()
{
    return note_getc(stdin, [](FILE*) { return real_getchar()(); });
}

int getc(FILE* stream)
{
    return note_getc(stream, real_getc());
}

int fgetc(FILE* stream)
{
    return note_getc(stream, real_fgetc());
}

char* fgets(char* buffer, int size, FILE* stream)
{
    if (header == nullptr || stream_fd(stream) != 0)
        return real_fgets()(buffer, size, stream);
    int fd = stream_fd(stream);
    note({.call = Call::ReadBegin, .number = fd});
    char* got = real_fgets()(buffer, size, stream);
    KeepErrno keep;
    std::size_t length = got != nullptr ? std::strlen(got) : 0;
    note({.call = Call::ReadEnd, .number = fd, .value = static_cast<std::int64_t>(length)}, buffer, length);
    return got;
}

// Prints. The C library's stdio does not call write() or __overflow through their symbols, so each
// byte is seen once.
ssize_t write(int fd, const void* buffer, std::size_t count)
{
    if (header == nullptr || !standard_fd(fd))
        return real_write()(fd, buffer, count);
    return written(
        fd, [&] { return real_write()(fd, buffer, count); },
        [&](std::int64_t time, std::size_t taken) {
            note_print(fd, time, static_cast<const char*>(buffer), taken);
        });
}

ssize_t writev(int fd, const iovec* pieces, int count)
{
    if (header == nullptr || !standard_fd(fd))
        return real_writev()(fd, pieces, count);
    return written(
        fd, [&] { return real_writev()(fd, pieces, count); },
        [&](std::int64_t time, std::size_t taken) { note_print(fd, time, pieces, taken); });
}

int __overflow(FILE* stream, int c)
{
    if (c == EOF)
        return printing(
            stream, [&] { return real___overflow()(stream, c); }, [](int, std::int64_t, int) {});
    return put_char(c, stream, [&] { return real___overflow()(stream, c); });
}

int fflush(FILE* stream)
{
    if (stream == nullptr) {
        catch_up_standard();
        int result = real_fflush()(stream);
        KeepErrno keep;
        for (FILE* standard : {stdout, stderr})
            if (header != nullptr && standard != nullptr && ftrylockfile(standard) == 0) {
                seen(standard);
                funlockfile(standard);
            }
        return result;
    }
    return printing(
        stream, [&] { return real_fflush()(stream); }, [](int, std::int64_t, int) {});
}

int fflush_unlocked(FILE* stream)
{
    if (stream == nullptr)
        return fflush(stream);
    return printing(
        stream, [&] { return real_fflush_unlocked()(stream); }, [](int, std::int64_t, int) {});
}

int fclose(FILE* stream)
{
    if (!watching(stream))
        return real_fclose()(stream);
    int fd = stream_fd(stream);
    flockfile(stream);
    catch_up(stream);
    funlockfile(stream);
    watched[fd - 1] = {};
    return real_fclose()(stream);
}

int puts(const char* text)
{
    return put_text(text, stdout, true, [&] { return real_puts()(text); });
}

int fputs(const char* text, FILE* stream)
{
    return put_text(text, stream, false, [&] { return real_fputs()(text, stream); });
}

int fputs_unlocked(const char* text, FILE* stream)
{
    return put_text(text, stream, false, [&] { return real_fputs_unlocked()(text, stream); });
}

int recorded_putchar(int c) __asm__("putchar");
int recorded_putchar(int c)
{
    return put_char(c, stdout, [&] { return real_putchar()(c); });
}

int fputc(int c, FILE* stream)
{
    return put_char(c, stream, [&] { return real_fputc()(c, stream); });
}

int putc(int c, FILE* stream)
{
    return put_char(c, stream, [&] { return real_putc()(c, stream); });
}

int recorded_fputc_unlocked(int c, FILE* stream) __asm__("fputc_unlocked");
int recorded_fputc_unlocked(int c, FILE* stream)
{
    return put_char(c, stream, [&] { return real_fputc_unlocked()(c, stream); });
}

int recorded_putc_unlocked(int c, FILE* stream) __asm__("putc_unlocked");
int recorded_putc_unlocked(int c, FILE* stream)
{
    return put_char(c, stream, [&] { return real_putc_unlocked()(c, stream); });
}

int recorded_putchar_unlocked(int c) __asm__("putchar_unlocked");
int recorded_putchar_unlocked(int c)
{
    return put_char(c, stdout, [&] { return real_putchar_unlocked()(c); });
}

std::size_t fwrite(const void* data, std::size_t size, std::size_t count, FILE* stream)
{
    return put_items(data, size, stream, [&] { return real_fwrite()(data, size, count, stream); });
}

std::size_t fwrite_unlocked(const void* data, std::size_t size, std::size_t count, FILE* stream)
{
    return put_items(data, size, stream, [&] { return real_fwrite_unlocked()(data, size, count, stream); });
}

int recorded_vprintf(const char* format, va_list args) __asm__("vprintf");
int recorded_vprintf(const char* format, va_list args)
{
    return note_vprintf(stdout, format, args);
}

int vfprintf(FILE* stream, const char* format, va_list args)
{
    return note_vprintf(stream, format, args);
}

int printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = note_vprintf(stdout, format, args);
    va_end(args);
    return result;
}

int fprintf(FILE* stream, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = note_vprintf(stream, format, args);
    va_end(args);
    return result;
}

int __printf_chk(int check, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = note_vprintf(stdout, format, args, check);
    va_end(args);
    return result;
}

int __fprintf_chk(FILE* stream, int check, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = note_vprintf(stream, format, args, check);
    va_end(args);
    return result;
}

int __vprintf_chk(int check, const char* format, va_list args)
{
    return note_vprintf(stdout, format, args, check);
}

int __vfprintf_chk(FILE* stream, int check, const char* format, va_list args)
{
    return note_vprintf(stream, format, args, check);
}

int vdprintf(int fd, const char* format, va_list args)
{
    if (header == nullptr || !standard_fd(fd))
        return real_vdprintf()(fd, format, args);
    char text[1024];
    va_list copy;
    va_copy(copy, args);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    int length = std::vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    std::int64_t time = now();
    int result = real_vdprintf()(fd, format, args);
    KeepErrno keep;
    if (result > 0 && length > 0)
        note_print(fd, time, text,
            static_cast<std::size_t>(length) < sizeof text ? static_cast<std::size_t>(length)
                                                           : sizeof text - 1);
    else if (result < 0)
        note_failure(fd, time, keep.saved);
    return result;
}

int dprintf(int fd, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = vdprintf(fd, format, args);
    va_end(args);
    return result;
}

void perror(const char* text)
{
    const char* message = std::strerror(errno);
    put_message(text, message, [&] { real_perror()(text); });
}

void psignal(int sig, const char* text)
{
    const char* message = strsignal(sig);
    put_message(text, message, [&] { real_psignal()(sig, text); });
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name, performance-no-int-to-ptr)
