// A program that prints what a terminal would obey (an escape that clears the screen), markup
// characters, a byte that is not UTF-8 and a tab: posix-demos trace must show it all as text.
#include <cstdio>

#include <unistd.h>

int main()
{
    std::puts("\033[2J<&>\377\tend");
    (void)!write(1, "\a]]>\n", 5);  // checked by the test that runs it
}
