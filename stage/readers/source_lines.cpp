#include "source_lines.hpp"

#include <cstdio>
#include <cstdlib>

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

namespace demo {

namespace {

// Whether two names of a source file are one: the compiler may name the unit relative to its
// folder and the lines in full.
bool same_file(const std::string& a, const std::string& b)
{
    return a == b || a.ends_with("/" + b) || b.ends_with("/" + a);
}

// Where the code inlined in `scope` was called from, in the unit whose file table is `files`.
std::optional<SourceLine> call_site(Dwarf_Die& scope, Dwarf_Files* files)
{
    Dwarf_Attribute attribute;
    Dwarf_Word file = 0, line = 0;
    if (files == nullptr || dwarf_attr(&scope, DW_AT_call_file, &attribute) == nullptr ||
        dwarf_formudata(&attribute, &file) != 0 ||
        dwarf_attr(&scope, DW_AT_call_line, &attribute) == nullptr ||
        dwarf_formudata(&attribute, &line) != 0 || line == 0 || line > 10000000)
        return std::nullopt;
    const char* name = dwarf_filesrc(files, file, nullptr, nullptr);
    if (name == nullptr)
        return std::nullopt;
    return SourceLine{name, static_cast<int>(line)};
}

// The compilation unit whose code holds `address`: found through .debug_aranges when the compiler
// wrote one (g++ does), else by asking each unit for its address ranges (clang writes none).
bool unit_holding(Dwarf* dwarf, std::uint64_t address, Dwarf_Die& unit)
{
    if (dwarf_addrdie(dwarf, address, &unit) != nullptr)
        return true;
    Dwarf_Off offset = 0, next = 0;
    std::size_t header_size = 0;
    for (int units = 0;
         units < 100000 && dwarf_nextcu(dwarf, offset, &next, &header_size, nullptr, nullptr, nullptr) == 0;
         ++units, offset = next)
        if (dwarf_offdie(dwarf, offset + header_size, &unit) != nullptr && dwarf_haspc(&unit, address) > 0)
            return true;
    return false;
}

}  // namespace

struct SourceLines::Table {
    int fd = -1;
    Dwarf* dwarf = nullptr;
    ~Table()
    {
        if (dwarf != nullptr)
            dwarf_end(dwarf);
        if (fd >= 0)
            close(fd);
    }
};

SourceLines::SourceLines() = default;
SourceLines::SourceLines(SourceLines&&) noexcept = default;
SourceLines& SourceLines::operator=(SourceLines&&) noexcept = default;
SourceLines::~SourceLines() = default;

SourceLines SourceLines::of_file(const std::string& path)
{
    SourceLines found;
    auto table = std::make_unique<Table>();
    table->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (table->fd < 0)
        return found;
    table->dwarf = dwarf_begin(table->fd, DWARF_C_READ);
    if (table->dwarf != nullptr)
        found.table_ = std::move(table);
    return found;
}

std::optional<SourceLine> SourceLines::at(std::uint64_t address)
{
    if (!table_)
        return std::nullopt;
    auto known = known_.find(address);
    if (known != known_.end())
        return known->second;
    std::optional<SourceLine> found;
    Dwarf_Die unit;
    if (unit_holding(table_->dwarf, address, unit)) {
        Dwarf_Line* line = dwarf_getsrc_die(&unit, address);
        int number = 0;
        const char* file = line != nullptr ? dwarf_linesrc(line, nullptr, nullptr) : nullptr;
        if (line != nullptr && dwarf_lineno(line, &number) == 0 && number > 0 && file != nullptr)
            found = SourceLine{file, number};
        // An instruction inlined from a header (an atomic's load) belongs, for the reader, to the
        // line of the program's own file that called it: the call sites of the inlined scopes around
        // it are tried from the innermost out, until one is in the unit's own file.
        const char* unit_name = dwarf_diename(&unit);
        if (found && unit_name != nullptr && !same_file(found->file, unit_name)) {
            Dwarf_Die* scopes = nullptr;
            int count = dwarf_getscopes(&unit, address, &scopes);
            Dwarf_Files* files = nullptr;
            std::size_t file_count = 0;
            if (dwarf_getsrcfiles(&unit, &files, &file_count) != 0)
                files = nullptr;
            for (int i = 0; i < count; ++i) {
                if (dwarf_tag(&scopes[i]) != DW_TAG_inlined_subroutine)
                    continue;
                std::optional<SourceLine> caller = call_site(scopes[i], files);
                if (caller && same_file(caller->file, unit_name)) {
                    found = caller;
                    break;
                }
            }
            std::free(scopes);
        }
        // A name relative to the folder the compiler ran in is made whole, so that the text of
        // the line can be found from anywhere.
        Dwarf_Attribute attribute;
        const char* folder = dwarf_formstring(dwarf_attr(&unit, DW_AT_comp_dir, &attribute));
        if (found && folder != nullptr && !found->file.starts_with("/"))
            found->file = std::string(folder) + "/" + found->file;
    }
    // A program runs through few places that touch one variable: the cache stays small.
    known_.emplace(address, found);
    return found;
}

std::optional<std::string> text_of_line(const std::string& path, int line, std::size_t most)
{
    if (line < 1)
        return std::nullopt;
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr)
        return std::nullopt;
    std::string text;
    int at = 1;
    for (int c = 0; (c = std::getc(file)) != EOF;) {
        if (c == '\n') {
            if (at == line)
                break;
            ++at;
        } else if (at == line && text.size() < most) {
            text.push_back(static_cast<char>(c));
        }
    }
    std::fclose(file);
    if (at != line)
        return std::nullopt;
    return text;
}

}  // namespace demo
