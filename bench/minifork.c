/* The limit of the fork-per-connection model, for the benchmarks: accept, fork, one read,
 * one write of a fixed response (or a file by sendfile), close, exit. SIGCHLD ignored.
 * Usage: minifork PORT [FILE] */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static const char kResponse[] =
    "HTTP/1.1 200 Ok\r\nContent-Type: text/html\r\n\r\n"
    "<meta charset=\"UTF-8\"><script defer src=\"/index.js\"></script>";
static const char kScriptHead[] = "HTTP/1.1 200 Ok\r\nContent-Type: text/javascript\r\n\r\n";

static void serve(int c, const char* file) {
    char buf[30000];
    if (read(c, buf, sizeof buf) < 0) return;
    if (!file) {
        if (write(c, kResponse, sizeof kResponse - 1) < 0) return;
        return;
    }
    if (write(c, kScriptHead, sizeof kScriptHead - 1) < 0) return;
    int f = open(file, O_RDONLY);
    struct stat st;
    if (f < 0 || fstat(f, &st) != 0) return;
    off_t off = 0;
    while (off < st.st_size)
        if (sendfile(c, f, &off, (size_t)(st.st_size - off)) <= 0) break;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    signal(SIGCHLD, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    int s = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)atoi(argv[1]));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    /* the same listen queue as rigwarden, so that the two differ only in their work */
    if (bind(s, (struct sockaddr*)&a, sizeof a) || listen(s, 128)) return 1;
    for (;;) {
        int c = accept(s, NULL, NULL);
        if (c < 0) continue;
        pid_t p = fork();
        if (p == 0) {
            close(s);
            serve(c, argc > 2 ? argv[2] : NULL);
            close(c);
            _exit(0);
        }
        close(c);
    }
}
