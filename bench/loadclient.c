/* Listener load for the fan-out benchmark: opens N HTTP listeners of one stream on one epoll
 * loop, reads everything they are sent, and prints one JSON object with what it saw.
 *
 *   loadclient HOST PORT PATH LISTENERS SECONDS STREAM_BYTES_PER_SECOND [RAMP_PER_SECOND]
 *
 * A listener counts as admitted when its reply head says 200. Its rate is measured over the
 * last half of the run (after the start-up burst of buffered audio), and a listener below 95%
 * of the stream rate counts as behind. Time to first byte runs from the request being written
 * to the first byte of the reply.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

struct conn {
    int fd;
    int state; /* 0 connecting, 1 reading head, 2 streaming, 3 failed */
    int status;
    double requestAt;
    double firstByteAt;
    long long bytes;
    long long bytesAtMark;
    char head[1024];
    int headLen;
};

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int cmpDouble(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
    if (argc < 7) {
        fprintf(stderr, "usage: %s HOST PORT PATH LISTENERS SECONDS STREAM_BYTES_PER_SECOND "
                        "[RAMP_PER_SECOND]\n", argv[0]);
        return 2;
    }
    const char* host = argv[1];
    int port = atoi(argv[2]);
    const char* path = argv[3];
    int n = atoi(argv[4]);
    double seconds = atof(argv[5]);
    double streamRate = atof(argv[6]);
    double ramp = argc > 7 ? atof(argv[7]) : 2000.0;

    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    struct conn* conns = calloc((size_t)n, sizeof *conns);
    char request[512];
    int requestLen = snprintf(request, sizeof request,
                              "GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: zorvik-bench\r\n\r\n",
                              path, host);
    struct sockaddr_in addr = {0};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, host, &addr.sin_addr);

    int ep = epoll_create1(0);
    struct epoll_event events[1024];
    static char buf[65536];
    double start = now();
    double end = start + seconds;
    double mark = start + seconds / 2;
    int marked = 0;
    int opened = 0;

    while (now() < end) {
        /* Ramp: open listeners at RAMP_PER_SECOND. */
        int due = (int)((now() - start) * ramp) + 1;
        while (opened < n && opened < due) {
            struct conn* c = &conns[opened];
            c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (c->fd < 0) {
                c->state = 3;
                opened++;
                continue;
            }
            int one = 1;
            setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            int rc = connect(c->fd, (struct sockaddr*)&addr, sizeof addr);
            if (rc < 0 && errno != EINPROGRESS) {
                close(c->fd);
                c->state = 3;
                opened++;
                continue;
            }
            struct epoll_event ev = {.events = EPOLLOUT | EPOLLIN, .data.u32 = (uint32_t)opened};
            epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
            opened++;
        }
        if (!marked && now() >= mark) {
            for (int i = 0; i < opened; i++) {
                conns[i].bytesAtMark = conns[i].bytes;
            }
            marked = 1;
        }
        int k = epoll_wait(ep, events, 1024, 5);
        for (int e = 0; e < k; e++) {
            struct conn* c = &conns[events[e].data.u32];
            if (c->state == 0 && (events[e].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err || write(c->fd, request, (size_t)requestLen) != requestLen) {
                    c->state = 3;
                    close(c->fd);
                    continue;
                }
                c->requestAt = now();
                c->state = 1;
                struct epoll_event ev = {.events = EPOLLIN, .data.u32 = events[e].data.u32};
                epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
                continue;
            }
            if (!(events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
                continue;
            }
            for (;;) {
                ssize_t r = read(c->fd, buf, sizeof buf);
                if (r > 0) {
                    if (c->firstByteAt == 0) {
                        c->firstByteAt = now();
                    }
                    if (c->state == 1) {
                        int take = (int)r;
                        if (take > (int)sizeof c->head - 1 - c->headLen) {
                            take = (int)sizeof c->head - 1 - c->headLen;
                        }
                        memcpy(c->head + c->headLen, buf, (size_t)take);
                        c->headLen += take;
                        c->head[c->headLen] = 0;
                        char* endOfHead = strstr(c->head, "\r\n\r\n");
                        if (endOfHead) {
                            sscanf(c->head, "HTTP/%*s %d", &c->status);
                            c->state = 2;
                            long long bodyInHead = c->headLen - (endOfHead + 4 - c->head);
                            c->bytes += (r - take) + bodyInHead;
                        }
                    } else {
                        c->bytes += r;
                    }
                    continue;
                }
                if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
                    close(c->fd);
                    c->fd = -1;
                    if (c->state != 2) {
                        c->state = 3;
                    }
                }
                break;
            }
        }
    }

    double window = end - mark;
    int admitted = 0, behind = 0, ttfbCount = 0;
    double* ttfb = calloc((size_t)n + 1, sizeof *ttfb);
    for (int i = 0; i < opened; i++) {
        struct conn* c = &conns[i];
        if (c->status == 200) {
            admitted++;
            double rate = (c->bytes - c->bytesAtMark) / window;
            if (rate < 0.95 * streamRate) {
                behind++;
            }
        }
        if (c->firstByteAt > 0) {
            ttfb[ttfbCount++] = (c->firstByteAt - c->requestAt) * 1000.0;
        }
    }
    qsort(ttfb, (size_t)ttfbCount, sizeof *ttfb, cmpDouble);
    double median = ttfbCount ? ttfb[ttfbCount / 2] : -1;
    printf("{\"listeners_requested\": %d, \"listeners_admitted\": %d, "
           "\"listeners_below_95pct\": %d, \"median_ttfb_ms\": %.2f}\n",
           n, admitted, behind, median);
    return 0;
}
