/* guarded_tally, as a learner wrote it in C. With WRONG_CHAR its line lacks the colon; with
 * REOPEN_TTY it closes its standard streams and, a moment later, writes to the terminal it opens
 * again as /dev/tty. */
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int count;

static void* add_one(void* unused)
{
    (void)unused;
    pthread_mutex_lock(&lock);
    count++;
#ifdef WRONG_CHAR
    printf("Counter value %d\n", count);
#else
    printf("Counter value: %d\n", count);
#endif
    fflush(stdout);
    pthread_mutex_unlock(&lock);
    return NULL;
}

int main(void)
{
#ifdef REOPEN_TTY
    close(0);
    close(1);
    close(2);
    usleep(200000);
    int tty = open("/dev/tty", O_RDWR); /* the lowest free descriptor: 0 */
    dup2(tty, 1);
    dup2(tty, 2);
#endif
    pthread_t a, b;
    pthread_create(&a, NULL, add_one, NULL);
    pthread_create(&b, NULL, add_one, NULL);
    pthread_join(a, NULL);
    pthread_join(b, NULL);
    return 0;
}
