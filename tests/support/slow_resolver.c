/* A stand-in resolver for the tests, loaded with LD_PRELOAD: getaddrinfo answers names of the
 * form "<ms>ms.<a>-<b>-<c>-<d>.shim" after sleeping that many milliseconds, with the address
 * a.b.c.d, and "<ms>ms.none.shim" after the sleep with no address. Every other name has no
 * address at once. It sends no packet and reads no file: a test of slow names makes no DNS
 * look-up. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

struct shim_answer {
    struct addrinfo info;
    struct sockaddr_in address;
};

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
    (void)service;
    (void)hints;
    unsigned long ms = 0;
    char rest[64] = "";
    size_t length = node ? strlen(node) : 0;
    if (length < 5 || length > 60 || strcmp(node + length - 5, ".shim") != 0 ||
        sscanf(node, "%lums.%63[^.]", &ms, rest) != 2)
        return EAI_NONAME;
    struct timespec pause = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0) {
    }
    unsigned a, b, c, d;
    if (sscanf(rest, "%u-%u-%u-%u", &a, &b, &c, &d) != 4) return EAI_NONAME;
    struct shim_answer* answer = calloc(1, sizeof *answer);
    if (!answer) return EAI_MEMORY;
    answer->address.sin_family = AF_INET;
    answer->address.sin_addr.s_addr = htonl((a << 24) | (b << 16) | (c << 8) | d);
    answer->info.ai_family = AF_INET;
    answer->info.ai_socktype = SOCK_STREAM;
    answer->info.ai_addrlen = sizeof answer->address;
    answer->info.ai_addr = (struct sockaddr*)&answer->address;
    *res = &answer->info;
    return 0;
}

void freeaddrinfo(struct addrinfo* res) {
    free(res); /* the answer's first member: one allocation */
}
