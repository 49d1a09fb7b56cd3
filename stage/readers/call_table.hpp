// A table of system calls, number to name, as calls.cpp and calls32.cpp each build one from their
// own headers.
#pragma once

#include <span>

namespace demo {

struct NamedCall {
    long number;
    const char* name;
};

// The name of call `number` in `table`, or null.
inline const char* name_in(std::span<const NamedCall> table, long number)
{
    for (const NamedCall& call : table)
        if (call.number == number)
            return call.name;
    return nullptr;
}

}  // namespace demo
