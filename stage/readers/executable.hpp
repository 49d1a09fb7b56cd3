// What kind of program a file holds, as far as starting it with a preload library goes: whether it
// is an ELF program, and whether the dynamic loader (which alone reads LD_PRELOAD) takes part.
#pragma once

#include <string>

namespace demo {

enum class Linkage { Unreadable, NotElf, Static, Dynamic };

Linkage linkage(const std::string& path);

}  // namespace demo
