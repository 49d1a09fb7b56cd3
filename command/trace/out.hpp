// A view written as it is made: pieces gathered in a small buffer and handed to the file a chunk at
// a time, so that the JSON or the picture of a million-event run is never held whole in memory.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace demo::trace {

class Out {
public:
    explicit Out(std::FILE* to) : to_(to) { buffer_.reserve(chunk + 4096); }
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;
    ~Out() { flush(); }

    Out& operator<<(std::string_view text)
    {
        buffer_.append(text);
        if (buffer_.size() >= chunk)
            flush();
        return *this;
    }

    Out& operator<<(char c)
    {
        buffer_.push_back(c);
        return *this;
    }

    // A whole number, as JSON and SVG write it.
    Out& operator<<(std::int64_t value)
    {
        char text[24];
        auto end = std::to_chars(text, text + sizeof text, value).ptr;
        return *this << std::string_view(text, static_cast<std::size_t>(end - text));
    }

    // A number with `places` decimals: "12.5" for 12.5 at one place.
    Out& fixed(double value, int places)
    {
        char text[48];
        auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, places).ptr;
        return *this << std::string_view(text, static_cast<std::size_t>(end - text));
    }

    void flush()
    {
        if (!buffer_.empty() && to_ != nullptr)
            std::fwrite(
                buffer_.data(), 1, buffer_.size(), to_);  // errors show in ferror(), read by the caller
        buffer_.clear();
    }

private:
    static constexpr std::size_t chunk = 64 * 1024;
    std::FILE* to_;
    std::string buffer_;
};

// What `write` writes to a file, as a string: for the short runs of the tests and the benchmark.
template <class Write> std::string written(Write write)
{
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* file = open_memstream(&data, &size);
    if (file == nullptr)
        return {};
    write(file);
    std::fclose(file);
    std::string text(data, size);
    std::free(data);  // NOLINT(cppcoreguidelines-no-malloc): open_memstream's buffer
    return text;
}

}  // namespace demo::trace
