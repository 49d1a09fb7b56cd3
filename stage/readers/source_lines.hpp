// Which line of which source file an instruction came from, read from the program's DWARF line
// table with elfutils' libdw, and the text of that line when the source is still where the
// compiler saw it. The watch says "line 24" of the load it stopped after.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace demo {

struct SourceLine {
    std::string file;  // as the compiler named it, usually absolute
    int line = 0;
};

class SourceLines {
public:
    // The line table of the ELF file at `path`; empty (every look-up gives nothing) when the file
    // can't be read or was built without debugging information.
    static SourceLines of_file(const std::string& path);

    SourceLines();
    SourceLines(SourceLines&&) noexcept;
    SourceLines& operator=(SourceLines&&) noexcept;
    ~SourceLines();

    // The line of the instruction at `address`, an address as the file was linked (a running
    // program's address less its load bias).
    std::optional<SourceLine> at(std::uint64_t address);

private:
    struct Table;
    std::unique_ptr<Table> table_;
    std::map<std::uint64_t, std::optional<SourceLine>> known_;  // each address looked up once
};

// Line `line` (from 1) of the text file at `path`, without its newline and cut at `most` bytes;
// nothing when the file or the line isn't there. Raw bytes: whoever shows them escapes them.
std::optional<std::string> text_of_line(const std::string& path, int line, std::size_t most = 200);

}  // namespace demo
