// Characters put by the macros that write straight into a stream's buffer.
#include <stdio.h>

int main(void)
{
    const char* text = "put one by one\n";
    for (const char* c = text; *c != '\0'; c++)
        putchar_unlocked(*c);
    for (const char* c = "to stderr\n"; *c != '\0'; c++)
        putc_unlocked(*c, stderr);
    printf("then a printf\n");
    for (int i = 0; i < 5000; i++)
        putc_unlocked('a' + i % 26, stdout);  // past a buffer's size
    putchar_unlocked('\n');
    fputc_unlocked('!', stdout);
    return 0;  // the last bytes wait in the buffer for exit's flush
}
