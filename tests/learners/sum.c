/* unguarded_tally, as a learner wrote it in C. With PRINT_BEFORE_JOIN it gives the workers a tenth
 * of a second, which is usually enough, prints the sum, and joins them only afterwards. */
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

static volatile int sum;

static void* count_up(void* unused)
{
    (void)unused;
    for (int i = 0; i < 10000000; i++)
        sum = sum + 1;
    return NULL;
}

int main(void)
{
    pthread_t one, two;
    pthread_create(&one, NULL, count_up, NULL);
    pthread_create(&two, NULL, count_up, NULL);
#ifdef PRINT_BEFORE_JOIN
    usleep(100000);
    printf("ARRRRG sum is %d\n", sum);
    fflush(stdout);
#endif
    pthread_join(one, NULL);
    pthread_join(two, NULL);
#ifndef PRINT_BEFORE_JOIN
    printf("ARRRRG sum is %d\n", sum);
#endif
    return 0;
}
