/* A verifying HTTP load client: COUNT requests for TARGET over CONCURRENCY threads, each on a
 * new connection read until the server closes; a response counts as good only when it is
 * byte for byte the expected one (or, for "-", when it starts with the status line and its
 * body is complete JSON-ish text ending in '}' or 'null').
 * Usage: loadclient PORT TARGET COUNT CONCURRENCY EXPECTED_FILE|-
 * Prints: "good=N bad=M seconds=S". */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int port;
static const char* target;
static long remaining;
static long good, bad;
static char* expected;
static size_t expectedLen;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static int check(const char* resp, size_t len) {
    if (expected) return len == expectedLen && memcmp(resp, expected, len) == 0;
    const char* status = "HTTP/1.1 200 Ok\r\n";
    if (len < strlen(status) || memcmp(resp, status, strlen(status)) != 0) return 0;
    return len > 0 &&
           (resp[len - 1] == '}' || (len >= 4 && memcmp(resp + len - 4, "null", 4) == 0));
}

static void* worker(void* unused) {
    (void)unused;
    size_t cap = 4 << 20;
    char* resp = malloc(cap);
    char request[2048];
    int rlen =
        snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target);
    for (;;) {
        pthread_mutex_lock(&lock);
        int more = remaining-- > 0;
        pthread_mutex_unlock(&lock);
        if (!more) break;
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons((unsigned short)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int s = socket(AF_INET, SOCK_STREAM, 0);
        size_t got = 0;
        int ok = 0;
        if (connect(s, (struct sockaddr*)&a, sizeof a) == 0 &&
            send(s, request, (size_t)rlen, MSG_NOSIGNAL) == rlen) {
            ssize_t n;
            while (got < cap && (n = recv(s, resp + got, cap - got, 0)) > 0) got += (size_t)n;
            ok = n == 0 && check(resp, got);
        }
        close(s);
        pthread_mutex_lock(&lock);
        if (ok)
            ++good;
        else
            ++bad;
        pthread_mutex_unlock(&lock);
    }
    free(resp);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 6) return 2;
    port = atoi(argv[1]);
    target = argv[2];
    remaining = atol(argv[3]);
    int threads = atoi(argv[4]);
    if (strcmp(argv[5], "-") != 0) {
        FILE* f = fopen(argv[5], "rb");
        if (!f) return 2;
        fseek(f, 0, SEEK_END);
        expectedLen = (size_t)ftell(f);
        fseek(f, 0, SEEK_SET);
        expected = malloc(expectedLen + 1);
        if (fread(expected, 1, expectedLen, f) != expectedLen) return 2;
        fclose(f);
    }
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pthread_t* ids = calloc((size_t)threads, sizeof *ids);
    for (int i = 0; i < threads; ++i) pthread_create(&ids[i], NULL, worker, NULL);
    for (int i = 0; i < threads; ++i) pthread_join(ids[i], NULL);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    printf("good=%ld bad=%ld seconds=%.6f\n", good, bad,
           (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9);
    return 0;
}
