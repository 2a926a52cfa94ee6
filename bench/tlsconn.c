/* Client of the TLS connection benchmark: one small GET per TLS connection, as many connections
 * as the server takes, from PROCESSES processes of one epoll loop each with CONCURRENCY
 * connections in flight per process (processes, not threads: OpenSSL's shared locks would make
 * the client's threads wait on each other).
 *
 *   tlsconn HOST PORT PATH VERSION MODE PROCESSES CONCURRENCY SECONDS
 *
 * VERSION is 1.2 or 1.3. MODE "new" makes every connection a full handshake; "reuse" offers,
 * on each connection of a slot, the session of that slot's last connection (a TLS 1.2 ticket
 * or a TLS 1.3 one), so that after the first every connection resumes. A connection sends
 * "GET PATH HTTP/1.1" with "Connection: close", reads until the server ends the connection,
 * and counts when the reply began with a 200 status line. After SECONDS no connection is
 * started; those in flight finish (for at most 10 s more). Prints one JSON object: completed
 * connections, those of them that resumed, failures, the wall seconds from first to last and
 * the client's own processor seconds (to tell whether the client was what set the pace).
 * No certificate check: the server is the benchmark's own, on loopback.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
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
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum step { CONNECTING, HANDSHAKE, WRITING, READING };

struct slot {
    int fd;
    SSL *ssl;
    SSL_SESSION *session; /* offered on the slot's next connection (reuse) */
    enum step step;
    unsigned events; /* what the slot waits for: EPOLLOUT while connecting, else as TLS asks */
    size_t written;
    size_t received;
    char head[16];
};

struct worker {
    long completed;
    long resumed;
    long failed;
};

static struct sockaddr_in server;
static SSL_CTX *context;
static char request[512];
static size_t requestLength;
static int reuse;
static int concurrency;
static double stopAt;
static double giveUpAt;

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void finish(struct slot *s) {
    if (s->ssl != NULL) {
        /* No close_notify of ours: the server has ended the connection already. */
        SSL_set_shutdown(s->ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        SSL_free(s->ssl);
        s->ssl = NULL;
    }
    if (s->fd >= 0) {
        close(s->fd);
        s->fd = -1;
    }
    ERR_clear_error();
}

static int begin(int epoll, struct slot *s) {
    s->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (s->fd < 0) {
        return -1;
    }
    int one = 1;
    setsockopt(s->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    s->ssl = SSL_new(context);
    SSL_set_fd(s->ssl, s->fd);
    SSL_set_connect_state(s->ssl);
    SSL_set_tlsext_host_name(s->ssl, "bench.test");
    if (reuse && s->session != NULL) {
        SSL_set_session(s->ssl, s->session);
    }
    s->written = 0;
    s->received = 0;
    s->step = CONNECTING;
    if (connect(s->fd, (struct sockaddr *)&server, sizeof server) < 0 && errno != EINPROGRESS) {
        finish(s);
        return -1;
    }
    s->events = EPOLLOUT;
    struct epoll_event event = {.events = s->events, .data.ptr = s};
    epoll_ctl(epoll, EPOLL_CTL_ADD, s->fd, &event);
    return 0;
}

/* Moves the connection on as far as it goes; returns 1 when it ended (well or not). */
static int advance(int epoll, struct slot *s, struct worker *w) {
    char buffer[16384];
    for (;;) {
        int result = 0;
        switch (s->step) {
            case CONNECTING: {
                int error = 0;
                socklen_t length = sizeof error;
                getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error != 0) {
                    w->failed++;
                    return 1;
                }
                s->step = HANDSHAKE;
                continue;
            }
            case HANDSHAKE:
                result = SSL_do_handshake(s->ssl);
                if (result == 1) {
                    s->step = WRITING;
                    continue;
                }
                break;
            case WRITING:
                result = SSL_write(s->ssl, request + s->written, (int)(requestLength - s->written));
                if (result > 0) {
                    s->written += (size_t)result;
                    if (s->written == requestLength) {
                        s->step = READING;
                    }
                    continue;
                }
                break;
            case READING:
                result = SSL_read(s->ssl, buffer, sizeof buffer);
                if (result > 0) {
                    size_t take = s->received < sizeof s->head ? sizeof s->head - s->received : 0;
                    if (take > (size_t)result) {
                        take = (size_t)result;
                    }
                    memcpy(s->head + s->received, buffer, take);
                    s->received += (size_t)result;
                    continue;
                }
                break;
        }
        int error = SSL_get_error(s->ssl, result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            const unsigned events = error == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT;
            if (events != s->events) {
                s->events = events;
                struct epoll_event event = {.events = events, .data.ptr = s};
                epoll_ctl(epoll, EPOLL_CTL_MOD, s->fd, &event);
            }
            return 0;
        }
        /* The end of the reply: the server's close_notify, or its end of the connection. */
        if (s->step == READING && s->received >= 12 && memcmp(s->head + 9, "200", 3) == 0) {
            w->completed++;
            if (SSL_session_reused(s->ssl)) {
                w->resumed++;
            }
            if (reuse) {
                SSL_SESSION *latest = SSL_get1_session(s->ssl);
                if (latest != NULL && SSL_SESSION_is_resumable(latest)) {
                    SSL_SESSION_free(s->session);
                    s->session = latest;
                } else {
                    SSL_SESSION_free(latest);
                }
            }
        } else {
            w->failed++;
        }
        return 1;
    }
}

static void run(struct worker *w) {
    int epoll = epoll_create1(0);
    struct slot *slots = calloc((size_t)concurrency, sizeof *slots);
    int active = 0;
    for (int i = 0; i < concurrency; i++) {
        slots[i].fd = -1;
        if (begin(epoll, &slots[i]) == 0) {
            active++;
        } else {
            w->failed++;
        }
    }
    struct epoll_event events[256];
    while (active > 0) {
        int n = epoll_wait(epoll, events, 256, 100);
        double t = now();
        for (int i = 0; i < n; i++) {
            struct slot *s = events[i].data.ptr;
            if (!advance(epoll, s, w)) {
                continue;
            }
            finish(s);
            active--;
            if (t < stopAt) {
                if (begin(epoll, s) == 0) {
                    active++;
                } else {
                    w->failed++;
                }
            }
        }
        if (t >= giveUpAt) {
            break;
        }
    }
    for (int i = 0; i < concurrency; i++) {
        finish(&slots[i]);
        SSL_SESSION_free(slots[i].session);
    }
    free(slots);
    close(epoll);
}

int main(int argc, char **argv) {
    if (argc != 9) {
        fprintf(stderr,
                "usage: %s HOST PORT PATH VERSION MODE PROCESSES CONCURRENCY SECONDS\n", argv[0]);
        return 2;
    }
    server.sin_family = AF_INET;
    server.sin_port = htons((unsigned short)atoi(argv[2]));
    if (inet_pton(AF_INET, argv[1], &server.sin_addr) != 1) {
        fprintf(stderr, "bad address %s\n", argv[1]);
        return 2;
    }
    requestLength = (size_t)snprintf(request, sizeof request,
                                     "GET %s HTTP/1.1\r\nHost: bench.test\r\nUser-Agent: tlsconn\r\n"
                                     "Connection: close\r\n\r\n",
                                     argv[3]);
    const int version = strcmp(argv[4], "1.3") == 0 ? TLS1_3_VERSION : TLS1_2_VERSION;
    reuse = strcmp(argv[5], "reuse") == 0;
    const int processes = atoi(argv[6]);
    concurrency = atoi(argv[7]);
    const double seconds = atof(argv[8]);

    context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context, version);
    SSL_CTX_set_max_proto_version(context, version);
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, NULL);
    /* The client keeps its sessions itself, one per slot. */
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);

    const double start = now();
    stopAt = start + seconds;
    giveUpAt = stopAt + 10.0;
    /* Each process reports its counts through the pipe when it is done. */
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        perror("pipe");
        return 1;
    }
    for (int i = 0; i < processes; i++) {
        if (fork() == 0) {
            close(pipeEnds[0]);
            struct worker w = {0};
            run(&w);
            if (write(pipeEnds[1], &w, sizeof w) != (ssize_t)sizeof w) {
                _exit(1);
            }
            _exit(0);
        }
    }
    close(pipeEnds[1]);
    long completed = 0, resumed = 0, failed = 0;
    struct worker w;
    while (read(pipeEnds[0], &w, sizeof w) == (ssize_t)sizeof w) {
        completed += w.completed;
        resumed += w.resumed;
        failed += w.failed;
    }
    while (wait(NULL) > 0) {
    }
    const double wall = now() - start;
    struct rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    const double cpu = (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6 +
                       (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6;
    printf("{\"connections\": %ld, \"resumed\": %ld, \"failed\": %ld, \"seconds\": %.3f, "
           "\"client_cpu_seconds\": %.3f}\n",
           completed, resumed, failed, wall, cpu);
    SSL_CTX_free(context);
    return 0;
}
