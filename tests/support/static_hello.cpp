// A statically linked program, which no preload library can enter: posix-demos trace must refuse it.
#include <cstdio>

int main()
{
    std::puts("ran untraced");
}
