// The recorder's output and input: what the program printed to the terminal, by write() or by any
// of stdio's print calls, and what it read from the keyboard.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "recorder.hpp"

using namespace demo::trace;
using namespace recording;

// The interposers take the C library's declarations as they are (their parameter names differ from
// ours), and a handler or a start routine is kept as an address word, which is what a record holds.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name, performance-no-int-to-ptr)

namespace {

int stream_fd(FILE* stream)
{
    KeepErrno keep;
    return stream != nullptr ? fileno(stream) : -1;
}

bool terminal_side(int fd)
{
    return fd == 1 || fd == 2;
}

void note_print(
    int fd, const char* text, std::size_t length, const char* more = nullptr, std::size_t more_length = 0)
{
    KeepErrno keep;
    if (header != nullptr && terminal_side(fd))
        append({.call = Call::Print, .number = fd}, text, length, more, more_length);
}

void note_char(int fd, int c)
{
    char byte = static_cast<char>(c);
    note_print(fd, &byte, 1);
}

int note_vprintf(FILE* stream, const char* format, va_list args, int check = -1)
{
    int fd = stream_fd(stream);
    char text[sizeof(Record::text) + 1];
    int length = -1;
    if (header != nullptr && terminal_side(fd)) {
        va_list copy;
        va_copy(copy, args);
        KeepErrno keep;  // %m reads it, and vsnprintf may set it
        // The caller started the list, which the analyzer does not follow into the interposers below.
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
        length = std::vsnprintf(text, sizeof text, format, copy);
        va_end(copy);
        if (length >= 0)
            note_print(fd, text, static_cast<std::size_t>(length));
    }
    if (check >= 0 && real_vfprintf_chk != nullptr)
        return real_vfprintf_chk(stream, check, format, args);
    return real_vfprintf(stream, format, args);
}

}  // namespace

extern "C" {

// Reads: what the person typed, as the program took it.
ssize_t read(int fd, void* buffer, std::size_t count)
{
    if (header == nullptr || fd != 0)
        return real_read(fd, buffer, count);
    append({.call = Call::ReadBegin, .number = fd});
    ssize_t result = real_read(fd, buffer, count);
    KeepErrno keep;
    append({.call = Call::ReadEnd, .number = fd, .value = result}, static_cast<const char*>(buffer),
        result > 0 ? static_cast<std::size_t>(result) : 0);
    return result;
}

namespace {
int note_getc(FILE* stream, int (*real)(FILE*))
{
    int fd = stream_fd(stream);
    append({.call = Call::ReadBegin, .number = fd});
    int got = real(stream);
    KeepErrno keep;
    char byte = static_cast<char>(got);
    append({.call = Call::ReadEnd, .number = fd, .value = got == EOF ? 0 : 1}, &byte, got == EOF ? 0 : 1);
    return got;
}
}  // namespace

// getchar, putchar, vprintf and the unlocked putc family have inline definitions in the C library's
// headers when optimising: ours take their symbol names by label.
int recorded_getchar() __asm__("getchar");
int recorded_getchar()
{
    append({.call = Call::ReadBegin, .number = 0});
    int got = real_getchar();
    KeepErrno keep;
    char byte = static_cast<char>(got);
    append({.call = Call::ReadEnd, .number = 0, .value = got == EOF ? 0 : 1}, &byte, got == EOF ? 0 : 1);
    return got;
}

int getc(FILE* stream)
{
    return note_getc(stream, real_getc);
}

int fgetc(FILE* stream)
{
    return note_getc(stream, real_fgetc);
}

char* fgets(char* buffer, int size, FILE* stream)
{
    int fd = stream_fd(stream);
    append({.call = Call::ReadBegin, .number = fd});
    char* got = real_fgets(buffer, size, stream);
    KeepErrno keep;
    std::size_t length = got != nullptr ? std::strlen(got) : 0;
    append({.call = Call::ReadEnd, .number = fd, .value = static_cast<std::int64_t>(length)}, buffer, length);
    return got;
}

// Prints, noted as they start, so that a program killed just after a line reached the screen still
// has it on its chart. The C library's stdio does not call write() through its symbol, so each path
// is seen once.
ssize_t write(int fd, const void* buffer, std::size_t count)
{
    note_print(fd, static_cast<const char*>(buffer), count);
    return real_write(fd, buffer, count);
}

int puts(const char* text)
{
    note_print(1, text, std::strlen(text), "\n", 1);
    return real_puts(text);
}

int fputs(const char* text, FILE* stream)
{
    note_print(stream_fd(stream), text, std::strlen(text));
    return real_fputs(text, stream);
}

int recorded_putchar(int c) __asm__("putchar");
int recorded_putchar(int c)
{
    note_char(1, c);
    return real_putchar(c);
}

int fputc(int c, FILE* stream)
{
    note_char(stream_fd(stream), c);
    return real_fputc(c, stream);
}

int putc(int c, FILE* stream)
{
    note_char(stream_fd(stream), c);
    return real_putc(c, stream);
}

std::size_t fwrite(const void* data, std::size_t size, std::size_t count, FILE* stream)
{
    note_print(stream_fd(stream), static_cast<const char*>(data), size * count);
    return real_fwrite(data, size, count, stream);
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

int fputs_unlocked(const char* text, FILE* stream)
{
    note_print(stream_fd(stream), text, std::strlen(text));
    return real_fputs_unlocked(text, stream);
}

int recorded_fputc_unlocked(int c, FILE* stream) __asm__("fputc_unlocked");
int recorded_fputc_unlocked(int c, FILE* stream)
{
    note_char(stream_fd(stream), c);
    return real_fputc_unlocked(c, stream);
}

int recorded_putc_unlocked(int c, FILE* stream) __asm__("putc_unlocked");
int recorded_putc_unlocked(int c, FILE* stream)
{
    note_char(stream_fd(stream), c);
    return real_putc_unlocked(c, stream);
}

int recorded_putchar_unlocked(int c) __asm__("putchar_unlocked");
int recorded_putchar_unlocked(int c)
{
    note_char(1, c);
    return real_putchar_unlocked(c);
}

std::size_t fwrite_unlocked(const void* data, std::size_t size, std::size_t count, FILE* stream)
{
    note_print(stream_fd(stream), static_cast<const char*>(data), size * count);
    return real_fwrite_unlocked(data, size, count, stream);
}

void perror(const char* text)
{
    char line[sizeof(Record::text) + 1];
    {
        KeepErrno keep;
        const char* error = std::strerror(keep.saved);
        int length = text != nullptr && *text != '\0'
            ? std::snprintf(line, sizeof line, "%s: %s\n", text, error)
            : std::snprintf(line, sizeof line, "%s\n", error);
        note_print(2, line, static_cast<std::size_t>(length));
    }
    real_perror(text);
}

void psignal(int sig, const char* text)
{
    char line[sizeof(Record::text) + 1];
    {
        KeepErrno keep;
        const char* description = strsignal(sig);
        int length = text != nullptr && *text != '\0'
            ? std::snprintf(line, sizeof line, "%s: %s\n", text, description)
            : std::snprintf(line, sizeof line, "%s\n", description);
        note_print(2, line, static_cast<std::size_t>(length));
    }
    real_psignal(sig, text);
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name, performance-no-int-to-ptr)
