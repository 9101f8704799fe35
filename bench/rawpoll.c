/* The raw cost of the device exchanges behind one /api/getstats: for each address in turn,
 * connect to port 4028, send "summary" and its zero byte, read until the device closes.
 * Usage: rawpoll ROUNDS ADDRESS...   Prints the seconds of one round (all devices). */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    int rounds = atoi(argv[1]);
    char buf[8192];
    long failures = 0;
    double start = now();
    for (int r = 0; r < rounds; ++r) {
        for (int i = 2; i < argc; ++i) {
            struct sockaddr_in a;
            memset(&a, 0, sizeof a);
            a.sin_family = AF_INET;
            a.sin_port = htons(4028);
            inet_pton(AF_INET, argv[i], &a.sin_addr);
            int s = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(s, (struct sockaddr*)&a, sizeof a) != 0 || send(s, "summary", 8, 0) != 8) {
                ++failures;
                close(s);
                continue;
            }
            size_t got = 0;
            ssize_t n;
            while ((n = recv(s, buf + got, sizeof buf - 1 - got, 0)) > 0) got += (size_t)n;
            if (got == 0) ++failures;
            close(s);
        }
    }
    printf("%.6f %ld\n", (now() - start) / rounds, failures);
    return 0;
}
