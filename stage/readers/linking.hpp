// How an executable is linked, from its ELF program headers: whether it asks for a program
// interpreter (the dynamic loader). Only a program the loader starts can have a library preloaded.
#pragma once

#include <optional>
#include <string>

namespace demo {

// True when the file is an ELF executable with a PT_INTERP header, false when it is one without (a
// statically linked program), nothing when it is not ELF at all (a script) or can't be read.
std::optional<bool> asks_for_loader(const std::string& path);

}  // namespace demo
