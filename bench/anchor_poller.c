/* The physical limit of one poll cycle: every device in flight at once through one epoll
 * set, each asked COMMAND with its zero byte, its reply read until the device's zero byte or
 * close, 3 s to connect and 10 s for the whole exchange, nothing else (no reading, no
 * rendering, no log).
 * With WINDOW, at most that many devices are in flight at once (the poller's own window under
 * a descriptor limit), each bounded from its own connect, the next started as one ends.
 * Usage: anchor_poller ROUNDS COMMAND [WINDOW] < ADDRESSES (one IPv4 address a line, port 4028)
 * Prints one line per round: "seconds=S replies=R failed=F". */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { CONNECT_MS = 3000, EXCHANGE_MS = 10000, REPLY_CAP = 65536 };

struct device {
    struct sockaddr_in addr;
    int fd, connected, done, started;
    size_t got;
    double at; /* when its connect started */
};

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void finish(struct device* d, int epoll, int* left, int* replies, int ok) {
    epoll_ctl(epoll, EPOLL_CTL_DEL, d->fd, NULL);
    close(d->fd);
    d->done = 1;
    --*left;
    *replies += ok;
}

/* Starts the connect of d; a device whose socket or connect fails at once is done. */
static void begin(struct device* d, int epoll, int* left, int* open) {
    struct epoll_event ev = {EPOLLOUT, {.ptr = d}};
    d->connected = d->done = 0;
    d->started = 1;
    d->got = 0;
    d->at = now();
    d->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (d->fd < 0 ||
        (connect(d->fd, (struct sockaddr*)&d->addr, sizeof d->addr) != 0 && errno != EINPROGRESS)) {
        if (d->fd >= 0) close(d->fd);
        d->done = 1;
        --*left;
        return;
    }
    ++*open;
    epoll_ctl(epoll, EPOLL_CTL_ADD, d->fd, &ev);
}

static double round_once(struct device* devs, int n, const char* command, int* replies,
                         int window) {
    static char buf[REPLY_CAP];
    int epoll = epoll_create1(0), left = n, i, next = 0, open = 0, before;
    double start = now();
    *replies = 0;
    for (i = 0; i < n; ++i) devs[i].started = 0;
    while (next < n && open < window) begin(&devs[next++], epoll, &left, &open);
    while (left > 0) {
        struct epoll_event events[256];
        before = left;
        double elapsed = (now() - start) * 1000;
        int k, ready = epoll_wait(epoll, events, 256, 100);
        for (k = 0; k < ready; ++k) {
            struct device* d = events[k].data.ptr;
            if (d->done) continue;
            if (!d->connected) {
                struct epoll_event ev = {EPOLLIN, {.ptr = d}};
                if (events[k].events & (EPOLLERR | EPOLLHUP)) {
                    finish(d, epoll, &left, replies, 0);
                    continue;
                }
                send(d->fd, command, strlen(command) + 1, MSG_NOSIGNAL);
                d->connected = 1;
                epoll_ctl(epoll, EPOLL_CTL_MOD, d->fd, &ev);
                continue;
            }
            for (;;) {
                ssize_t got = recv(d->fd, buf, sizeof buf - d->got, MSG_DONTWAIT);
                if (got > 0) {
                    d->got += (size_t)got;
                    if (memchr(buf, 0, (size_t)got) || d->got >= REPLY_CAP) {
                        finish(d, epoll, &left, replies, 1);
                        break;
                    }
                    continue;
                }
                if (got < 0 && errno == EAGAIN) break;
                finish(d, epoll, &left, replies, d->got > 0);
                break;
            }
        }
        /* Bounds: a scan every 100 ms is enough for an anchor that only needs them to end. */
        elapsed = (now() - start) * 1000;
        if (elapsed >= CONNECT_MS)
            for (i = 0; i < next; ++i) {
                struct device* d = &devs[i];
                double own = (now() - d->at) * 1000;
                if (!d->done && own >= CONNECT_MS && (!d->connected || own >= EXCHANGE_MS))
                    finish(d, epoll, &left, replies, 0);
            }
        /* Those that ended make room for the next. */
        open -= before - left;
        while (next < n && open < window) begin(&devs[next++], epoll, &left, &open);
    }
    close(epoll);
    return now() - start;
}

int main(int argc, char** argv) {
    struct rlimit limit;
    struct device* devs = NULL;
    char line[64];
    int n = 0, cap = 0, r;
    int window;
    if (argc != 3 && argc != 4) return 2;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\r\n")] = 0;
        if (!*line) continue;
        if (n == cap) devs = realloc(devs, sizeof *devs * (size_t)(cap = cap ? cap * 2 : 1024));
        memset(&devs[n], 0, sizeof *devs);
        devs[n].addr.sin_family = AF_INET;
        devs[n].addr.sin_port = htons(4028);
        if (inet_pton(AF_INET, line, &devs[n].addr.sin_addr) == 1) ++n;
    }
    window = argc == 4 ? atoi(argv[3]) : n;
    if (window < 1) window = 1;
    for (r = 0; r < atoi(argv[1]); ++r) {
        int replies;
        double seconds = round_once(devs, n, argv[2], &replies, window);
        printf("seconds=%.4f replies=%d failed=%d\n", seconds, replies, n - replies);
        fflush(stdout);
    }
    free(devs);
    /* Its own peak, for the memory figure beside the poller's: the rusage maximum that its
       parent sees would count the forked parent's pages from before the exec. */
    FILE* status = fopen("/proc/self/status", "r");
    while (status && fgets(line, sizeof line, status))
        if (strncmp(line, "VmHWM:", 6) == 0) printf("peak_kb=%ld\n", atol(line + 6));
    if (status) fclose(status);
    return 0;
}
