// System calls by name, from the C library's own table for the architecture the command was built
// for (<sys/syscall.h>), and for a 32-bit program on a 64-bit kernel from the 32-bit table where the
// build has one. A number not in the table has no name: never one from another architecture.
#pragma once

namespace demo {

// Which table a thread's call numbers come from.
enum class Abi { native, compat32 };

// The call's name ("futex", "read", ...), or null when the table has no such number or no table
// for that ABI was built in.
const char* call_name(long number, Abi abi);

// What a call is a wait for, as far as the view tells waits apart.
enum class Waits { other, futex, sleep, child, signal, read };
Waits waits_in(const char* name);

// The table for a program whose ELF class is 32-bit: its own on a 32-bit build, the compat one on
// a 64-bit build.
constexpr Abi abi_of(bool runs_32bit)
{
    return runs_32bit && sizeof(long) == 8 ? Abi::compat32 : Abi::native;
}

// The calls of the 32-bit table; null everywhere when the build has none.
const char* call_name_32(long number);

}  // namespace demo
