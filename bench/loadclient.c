/* Listener load for the fan-out benchmark: opens N HTTP listeners of one stream on one epoll
 * loop, reads everything they are sent, and prints one JSON object with what it saw.
 *
 *   loadclient HOST PORT PATH LISTENERS SECONDS STREAM_BYTES_PER_SECOND [RAMP_PER_SECOND
 *              [SLOW_FRACTION [TLS]]]
 *
 * A listener counts as admitted when its reply head says 200; refused when it says anything
 * else; without reply head when none came (a connection that failed or was never answered).
 * A listener's rate is measured over the last half of the run (after the start-up burst of
 * buffered audio), and a normal listener below 95% of the stream rate counts as behind; the
 * median of those rates and the mean of all bytes received describe the admitted listeners.
 * Time to first byte runs from the request being written to the first byte of the reply.
 *
 * SLOW_FRACTION of the listeners (spread evenly over the ramp) read at most half the stream
 * rate: once their reply head is in they leave the epoll set and are read from a token bucket on
 * a 50 ms tick, so their socket buffers fill and stay full while they remain connected. They are
 * reported apart from the normal listeners, whose "behind" count then says whether the slow ones
 * cost anybody else their rate.
 *
 * With TLS set to 1 every listener speaks TLS (OpenSSL, non-blocking handshake, no certificate
 * check: the server is ours, on loopback). Time to first byte then runs from the request being
 * written after the handshake.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

struct conn {
    int fd;
    SSL* ssl;
    int state; /* 0 connecting, 1 reading head, 2 streaming, 3 failed, 4 TLS handshake */
    int status;
    double requestAt;
    double firstByteAt;
    long long bytes;
    long long bytesAtMark;
    char head[1024];
    int headLen;
    int slow;
    double tokens; /* slow listeners: bytes they may still read */
};

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static double cpuSeconds(void) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

/* Bytes read (> 0), 0 when nothing is readable now, -1 when the connection ended or failed. */
static ssize_t readSome(struct conn* c, char* buf, size_t len) {
    if (c->ssl) {
        ERR_clear_error();
        int n = SSL_read(c->ssl, buf, (int)len);
        if (n > 0) {
            return n;
        }
        int err = SSL_get_error(c->ssl, n);
        return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }
    ssize_t r = read(c->fd, buf, len);
    if (r > 0) {
        return r;
    }
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
}

static void closeConn(struct conn* c) {
    if (c->ssl) {
        SSL_free(c->ssl);
        c->ssl = NULL;
    }
    close(c->fd);
    c->fd = -1;
}

static void watch(int ep, struct conn* c, uint32_t index, uint32_t events) {
    struct epoll_event ev = {.events = events, .data.u32 = index};
    epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
}

static int writeRequest(struct conn* c, const char* request, int length) {
    if (c->ssl) {
        ERR_clear_error();
        return SSL_write(c->ssl, request, length) == length;
    }
    return write(c->fd, request, (size_t)length) == length;
}

static int cmpDouble(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
    if (argc < 7) {
        fprintf(stderr,
                "usage: %s HOST PORT PATH LISTENERS SECONDS STREAM_BYTES_PER_SECOND "
                "[RAMP_PER_SECOND [SLOW_FRACTION [TLS]]]\n",
                argv[0]);
        return 2;
    }
    const char* host = argv[1];
    int port = atoi(argv[2]);
    const char* path = argv[3];
    int n = atoi(argv[4]);
    double seconds = atof(argv[5]);
    double streamRate = atof(argv[6]);
    double ramp = argc > 7 ? atof(argv[7]) : 2000.0;
    double slowFraction = argc > 8 ? atof(argv[8]) : 0.0;
    SSL_CTX* tls = NULL;
    if (argc > 9 && atoi(argv[9]) == 1) {
        tls = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(tls, SSL_VERIFY_NONE, NULL);
    }
    double slowRate = streamRate / 2;
    const double slowTick = 0.05;
    /* A slow listener never holds more than a quarter second of credit, so it cannot catch up
     * in bursts: over any second it reads at most slowRate plus that small allowance. */
    const double slowBurst = slowRate / 4;

    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    struct conn* conns = calloc((size_t)n, sizeof *conns);
    int* slowList = calloc((size_t)n + 1, sizeof *slowList);
    int slowCount = 0;
    for (int i = 0; i < n; i++) {
        /* Evenly spread: listener i is slow when it crosses the next multiple of 1/fraction. */
        conns[i].slow = (long long)((i + 1) * slowFraction) > (long long)(i * slowFraction);
        conns[i].fd = -1;
    }
    char request[512];
    int requestLen =
        snprintf(request, sizeof request,
                 "GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: zorvik-bench\r\n\r\n", path, host);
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
    double nextSlowTick = start + slowTick;
    double lastSlowTick = start;
    double cpuStart = cpuSeconds();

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
        double t = now();
        if (t >= nextSlowTick) {
            double credit = slowRate * (t - lastSlowTick);
            lastSlowTick = t;
            nextSlowTick = t + slowTick;
            for (int i = 0; i < slowCount; i++) {
                struct conn* c = &conns[slowList[i]];
                if (c->fd < 0) {
                    continue;
                }
                c->tokens += credit;
                if (c->tokens > slowBurst) {
                    c->tokens = slowBurst;
                }
                if (c->tokens < 1) {
                    continue;
                }
                ssize_t r = readSome(c, buf, (size_t)c->tokens);
                if (r > 0) {
                    c->bytes += r;
                    c->tokens -= (double)r;
                } else if (r < 0) {
                    closeConn(c);
                }
            }
        }
        int k = epoll_wait(ep, events, 1024, 5);
        for (int e = 0; e < k; e++) {
            uint32_t index = events[e].data.u32;
            struct conn* c = &conns[index];
            if (c->state == 0 && (events[e].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err) {
                    c->state = 3;
                    closeConn(c);
                    continue;
                }
                if (tls) {
                    c->ssl = SSL_new(tls);
                    SSL_set_fd(c->ssl, c->fd);
                    SSL_set_connect_state(c->ssl);
                    c->state = 4;
                } else {
                    c->state = 1;
                }
            }
            if (c->state == 4) {
                ERR_clear_error();
                int rc = SSL_do_handshake(c->ssl);
                if (rc != 1) {
                    int err = SSL_get_error(c->ssl, rc);
                    if (err == SSL_ERROR_WANT_READ) {
                        watch(ep, c, index, EPOLLIN);
                    } else if (err == SSL_ERROR_WANT_WRITE) {
                        watch(ep, c, index, EPOLLOUT);
                    } else {
                        c->state = 3;
                        closeConn(c);
                    }
                    continue;
                }
                c->state = 1;
            }
            if (c->state == 1 && c->requestAt == 0) {
                if (!writeRequest(c, request, requestLen)) {
                    c->state = 3;
                    closeConn(c);
                    continue;
                }
                c->requestAt = now();
                watch(ep, c, index, EPOLLIN);
                continue;
            }
            if (!(events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
                continue;
            }
            for (;;) {
                /* A slow listener reads its head a piece at a time so that it takes in little
                 * of the start-up burst behind it; the rest waits for the token bucket. */
                size_t want = c->slow ? sizeof c->head - 1 - (size_t)c->headLen : sizeof buf;
                ssize_t r = readSome(c, buf, want);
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
                            if (c->slow) {
                                c->tokens = -(double)bodyInHead;
                                epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
                                slowList[slowCount++] = (int)events[e].data.u32;
                                break;
                            }
                        }
                    } else {
                        c->bytes += r;
                    }
                    continue;
                }
                if (r < 0) {
                    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
                    closeConn(c);
                    if (c->state != 2) {
                        c->state = 3;
                    }
                }
                break;
            }
        }
    }

    double wall = now() - start;
    double clientCpu = cpuSeconds() - cpuStart;
    double window = end - mark;
    int admitted = 0, behind = 0, ttfbCount = 0;
    int slowListeners = 0, slowAdmitted = 0, slowDisconnected = 0, slowRatesCount = 0;
    int normalAdmitted = 0, normalDisconnected = 0, refused = 0, normalRatesCount = 0;
    long long totalBytes = 0;
    double* ttfb = calloc((size_t)n + 1, sizeof *ttfb);
    double* slowRates = calloc((size_t)n + 1, sizeof *slowRates);
    double* normalRates = calloc((size_t)n + 1, sizeof *normalRates);
    for (int i = 0; i < opened; i++) {
        struct conn* c = &conns[i];
        slowListeners += c->slow;
        refused += c->status != 0 && c->status != 200;
        if (c->status == 200) {
            totalBytes += c->bytes;
            admitted++;
            double rate = (c->bytes - c->bytesAtMark) / window;
            if (c->slow) {
                slowAdmitted++;
                /* A slow listener the server dropped may still have audio queued in its receive
                 * buffer, so ask TCP whether the server's side has closed. */
                struct tcp_info info;
                socklen_t infoLen = sizeof info;
                int closed =
                    c->fd < 0 || (getsockopt(c->fd, IPPROTO_TCP, TCP_INFO, &info, &infoLen) == 0 &&
                                  info.tcpi_state != TCP_ESTABLISHED);
                slowDisconnected += closed;
                slowRates[slowRatesCount++] = rate;
            } else {
                normalAdmitted++;
                normalDisconnected += c->fd < 0;
                normalRates[normalRatesCount++] = rate;
                if (rate < 0.95 * streamRate) {
                    behind++;
                }
            }
        }
        if (c->firstByteAt > 0) {
            ttfb[ttfbCount++] = (c->firstByteAt - c->requestAt) * 1000.0;
        }
    }
    qsort(ttfb, (size_t)ttfbCount, sizeof *ttfb, cmpDouble);
    double median = ttfbCount ? ttfb[ttfbCount / 2] : -1;
    qsort(normalRates, (size_t)normalRatesCount, sizeof *normalRates, cmpDouble);
    printf(
        "{\"listeners_requested\": %d, \"listeners_admitted\": %d, "
        "\"listeners_without_reply_head\": %d, \"listeners_refused\": %d, "
        "\"listeners_below_95pct\": %d, \"median_bytes_per_second\": %.0f, "
        "\"mean_bytes_per_listener\": %.0f, \"median_ttfb_ms\": %.2f, "
        "\"loadclient_cpu_per_wall_second\": %.3f",
        n, admitted, n - admitted - refused, refused, behind,
        normalRatesCount ? normalRates[normalRatesCount / 2] : -1.0,
        admitted ? (double)totalBytes / admitted : 0.0, median, clientCpu / wall);
    if (slowListeners > 0) {
        qsort(slowRates, (size_t)slowRatesCount, sizeof *slowRates, cmpDouble);
        printf(
            ", \"normal_listeners_admitted\": %d, \"normal_listeners_below_95pct\": %d, "
            "\"normal_listeners_disconnected\": %d, \"slow_listeners\": %d, "
            "\"slow_listeners_admitted\": %d, \"slow_listeners_disconnected\": %d, "
            "\"slow_median_bytes_per_second\": %.0f, \"slow_read_limit_bytes_per_second\": %.0f",
            normalAdmitted, behind, normalDisconnected, slowListeners, slowAdmitted,
            slowDisconnected, slowRatesCount ? slowRates[slowRatesCount / 2] : -1.0, slowRate);
    }
    printf("}\n");
    return 0;
}
