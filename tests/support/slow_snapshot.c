/* A stand-in for memfd_create for the tests, loaded with LD_PRELOAD: the memory file of a
 * snapshot ("rigwarden-snapshot", which only the poller's publisher makes) is created after
 * sleeping SLOW_SNAPSHOT_MS milliseconds, so that every snapshot takes at least that long to
 * make, as a large fleet's does; every other memory file is created at once. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

int memfd_create(const char* name, unsigned int flags) {
    const char* ms = getenv("SLOW_SNAPSHOT_MS");
    if (ms && name && strcmp(name, "rigwarden-snapshot") == 0) {
        unsigned long wait = strtoul(ms, NULL, 10);
        struct timespec pause = {(time_t)(wait / 1000), (long)(wait % 1000) * 1000000L};
        while (nanosleep(&pause, &pause) != 0) {
        }
    }
    return (int)syscall(SYS_memfd_create, name, flags);
}
