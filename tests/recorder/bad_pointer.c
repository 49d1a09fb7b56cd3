// A write from an address that is not mapped fails with EFAULT; the program goes on.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(void)
{
    volatile uintptr_t nowhere = 16;  // unmapped: the first page never is
    ssize_t result = write(1, (const void*)nowhere, 10);
    printf("write: %zd, %s\n", result, strerror(errno));
    return 0;
}
