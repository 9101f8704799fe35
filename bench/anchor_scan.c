/* The physical limit of a scan: every address of a range asked COMMAND with its zero byte
 * through one epoll set, at most INFLIGHT at a time, its reply read until the device's zero
 * byte or close, CONNECT_MS to connect and EXCHANGE_MS for the whole exchange, nothing else
 * (no reading of the replies, no second question, no output but the count).
 * Usage: anchor_scan FIRST LAST INFLIGHT COMMAND   (dotted addresses, port 4028)
 * Prints "seconds=S replies=R". */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Runs one thread over a fixed table of slots, each holding one connection at a time. Each pass of
   the loop gives free slots the next addresses, waits briefly for events, moves ready probes from
   connecting to reading, then closes those past their time. A slot is free when its fd is -1 and
   running counts the busy ones, so ending a counted probe must change both. The loop ends once no
   address is left and no slot is busy. */
enum { CONNECT_MS = 500, EXCHANGE_MS = 3000, REPLY_CAP = 65536 };

struct probe {
    int fd, connected;
    double started;
    size_t got;
};

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    static char buf[REPLY_CAP];
    struct in_addr first, last;
    struct rlimit limit;
    if (argc != 5 || inet_pton(AF_INET, argv[1], &first) != 1 ||
        inet_pton(AF_INET, argv[2], &last) != 1)
        return 2;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    unsigned long next = ntohl(first.s_addr), end = ntohl(last.s_addr);
    int inflight = atoi(argv[3]), running = 0, replies = 0, epoll = epoll_create1(0), i;
    const char* command = argv[4];
    struct probe* slots = calloc((size_t)inflight, sizeof *slots);
    /* calloc leaves fd at 0, which is a valid descriptor, so a free slot needs the explicit -1. */
    for (i = 0; i < inflight; ++i) slots[i].fd = -1;
    double start = now();
    while (next <= end || running > 0) {
        for (i = 0; i < inflight && next <= end; ++i) {
            struct probe* p = &slots[i];
            if (p->fd >= 0) continue;
            struct sockaddr_in addr = {0};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(4028);
            addr.sin_addr.s_addr = htonl((uint32_t)next++);
            p->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (p->fd < 0) continue;
            if (connect(p->fd, (struct sockaddr*)&addr, sizeof addr) != 0 && errno != EINPROGRESS) {
                close(p->fd);
                p->fd = -1;
                continue;
            }
            struct epoll_event ev = {EPOLLOUT, {.ptr = p}};
            p->connected = 0, p->got = 0, p->started = now();
            epoll_ctl(epoll, EPOLL_CTL_ADD, p->fd, &ev);
            ++running;
        }
        struct epoll_event events[256];
        int k, ready = epoll_wait(epoll, events, 256, 50);
        for (k = 0; k < ready; ++k) {
            struct probe* p = events[k].data.ptr;
            int done = 0;
            if (p->fd < 0) continue;
            if (!p->connected) {
                struct epoll_event ev = {EPOLLIN, {.ptr = p}};
                /* A refused connect also wakes the probe, so errors are looked at before the
                   socket is taken as connected. */
                if (events[k].events & (EPOLLERR | EPOLLHUP)) {
                    done = 1;
                } else {
                    send(p->fd, command, strlen(command) + 1, MSG_NOSIGNAL);
                    p->connected = 1;
                    /* A connected socket stays writable, and this level-triggered set would report
                       it on every wait if the interest did not change to EPOLLIN. */
                    epoll_ctl(epoll, EPOLL_CTL_MOD, p->fd, &ev);
                }
            } else {
                for (;;) {
                    ssize_t got = recv(p->fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (got > 0) {
                        p->got += (size_t)got;
                        /* Each recv overwrites buf, so only the new bytes are searched; a zero in
                           an earlier chunk would already have ended the loop. */
                        if (memchr(buf, 0, (size_t)got) || p->got >= REPLY_CAP) {
                            replies += 1, done = 1;
                            break;
                        }
                        continue;
                    }
                    if (got < 0 && errno == EAGAIN) break;
                    /* On a close or an error, the probe counts as a reply only if some bytes had
                       come. */
                    replies += p->got > 0, done = 1;
                    break;
                }
            }
            if (done) {
                close(p->fd);
                p->fd = -1;
                --running;
            }
        }
        double t = now();
        for (i = 0; i < inflight; ++i) {
            struct probe* p = &slots[i];
            double ms = (t - p->started) * 1000;
            /* Both limits run from the connect, so a probe that took 400 ms to connect has 2600 ms
               left. One that times out is not counted, even with part of its reply read. */
            if (p->fd >= 0 && ((!p->connected && ms >= CONNECT_MS) || ms >= EXCHANGE_MS)) {
                close(p->fd);
                p->fd = -1;
                --running;
            }
        }
    }
    printf("seconds=%.4f replies=%d\n", now() - start, replies);
    free(slots);
    return 0;
}
