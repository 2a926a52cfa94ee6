/* The floor of the fan-out benchmark: the least a server can do for the same load. It accepts
 * the same requests on the same address and port as the server (one SO_REUSEPORT acceptor,
 * epoll loop and thread per worker), answers a listener's GET with a fixed response head and
 * from then on makes one write of the stream rate's share per listener every 300 ms. Nothing
 * more: no request parsing beyond finding the end of the head, no audio ring, no copies, no
 * timer per listener (one 10 ms tick per worker steps through the listeners due in it), and a
 * write the socket cannot take whole is simply cut short, not queued.
 *
 * A request that starts with PUT or SOURCE is a source: it is acknowledged the way the server
 * acknowledges one and its body is read and thrown away, so the benchmark's source client runs
 * unchanged against either program.
 *
 *   floor BIND_ADDRESS PORT STREAM_BYTES_PER_SECOND WORKERS [TLS_PORT CERT_FILE KEY_FILE]
 *
 * FLOOR_BURST_BYTES in the environment (default 0) has each listener also sent that many bytes
 * right after its head, in writes of at most 32 KiB, as a server sends its start-up burst of
 * buffered audio; what the socket does not take is dropped.
 *
 * With TLS_PORT, listeners may also connect there with TLS (OpenSSL, non-blocking handshake);
 * each pacing write is then one SSL_write. Prints "Listening on ..." once every acceptor is
 * bound, then runs until SIGTERM or SIGINT.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#define TICK_MS 10
#define INTERVAL_MS 300
#define SLOTS (INTERVAL_MS / TICK_MS)

enum state { HANDSHAKE, READING_HEAD, STREAMING, SOURCE };

struct conn {
    int fd;
    SSL* ssl;
    enum state state;
    /* The last bytes of the head seen so far (to find "\r\n\r\n" across reads) and its first
     * byte (G for a listener, P or S for a source). */
    char tail[4];
    char first;
    /* A TLS write that wanted the socket writable again: OpenSSL needs the same call
     * repeated, so the next tick repeats it instead of making a new one. */
    int retryLength;
    int slot;
    /* Closed: freed once the current batch of events is handled, since a later event of the
     * same batch may still name it. */
    int dead;
    struct conn* prev;
    struct conn* next;
};

struct worker {
    int epoll;
    int timer;
    int listenFd;
    int tlsListenFd;
    struct conn* slots[SLOTS];
    unsigned tick;
    struct conn* closed;
};

/* epoll keys for the two acceptors and the tick; connections are keyed by their struct. */
static char plainKey, tlsKey, timerKey;

static const char* bindAddress;
#define BURST_WRITE 32768

static int port, tlsPort, share, burst;
static SSL_CTX* tlsContext;
static char* payload;
static const char listenerHead[] =
    "HTTP/1.1 200 OK\r\n"
    "Server: floor\r\n"
    "Content-Type: audio/mpeg\r\n"
    "Cache-Control: no-cache, no-store\r\n"
    "icy-br: 128\r\n"
    "ice-audio-info: ice-samplerate=44100;ice-bitrate=128;ice-channels=2\r\n"
    "icy-description: \r\n"
    "icy-genre: \r\n"
    "icy-name: \r\n"
    "icy-pub: 0\r\n"
    "icy-samplerate: 44100\r\n"
    "icy-url: \r\n"
    "Accept-Ranges: none\r\n"
    "Connection: Close\r\n"
    "\r\n";
static const char sourceHead[] = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n";

static int openAcceptor(int portNumber) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)portNumber)};
    if (inet_pton(AF_INET, bindAddress, &addr.sin_addr) != 1 ||
        bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(fd, SOMAXCONN) != 0) {
        perror("floor: bind/listen");
        exit(1);
    }
    return fd;
}

static void unlinkSlot(struct worker* w, struct conn* c) {
    if (c->slot < 0) {
        return;
    }
    if (c->prev) {
        c->prev->next = c->next;
    } else {
        w->slots[c->slot] = c->next;
    }
    if (c->next) {
        c->next->prev = c->prev;
    }
    c->slot = -1;
}

static void closeConn(struct worker* w, struct conn* c) {
    unlinkSlot(w, c);
    epoll_ctl(w->epoll, EPOLL_CTL_DEL, c->fd, NULL);
    if (c->ssl) {
        SSL_free(c->ssl);
    }
    close(c->fd);
    c->dead = 1;
    c->next = w->closed;
    w->closed = c;
}

static void watch(struct worker* w, struct conn* c, uint32_t events) {
    struct epoll_event ev = {.events = events, .data.ptr = c};
    epoll_ctl(w->epoll, EPOLL_CTL_MOD, c->fd, &ev);
}

/* One write; returns bytes written, 0 when the socket is full, -1 on a failed connection. */
static int writeSome(struct conn* c, const char* data, int length) {
    if (!c->ssl) {
        ssize_t n = send(c->fd, data, (size_t)length, MSG_NOSIGNAL);
        if (n >= 0) {
            return (int)n;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    ERR_clear_error();
    int n = SSL_write(c->ssl, data, length);
    if (n > 0) {
        c->retryLength = 0;
        return n;
    }
    int err = SSL_get_error(c->ssl, n);
    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
        c->retryLength = length;
        return 0;
    }
    return -1;
}

/* Returns 0 when the connection failed (and is closed). */
static int startStreaming(struct worker* w, struct conn* c) {
    /* The head is small and the socket empty: it goes out whole. */
    if (writeSome(c, listenerHead, (int)sizeof listenerHead - 1) < 0) {
        closeConn(w, c);
        return 0;
    }
    c->state = STREAMING;
    for (int left = burst; left > 0;) {
        int n = writeSome(c, payload, left < BURST_WRITE ? left : BURST_WRITE);
        if (n < 0) {
            closeConn(w, c);
            return 0;
        }
        if (n == 0) {
            break; /* the rest of the burst is dropped (a TLS write is repeated at the tick) */
        }
        left -= n;
    }
    /* Its first audio write comes one interval from now. */
    c->slot = (int)(w->tick % SLOTS);
    c->prev = NULL;
    c->next = w->slots[c->slot];
    if (c->next) {
        c->next->prev = c;
    }
    w->slots[c->slot] = c;
    return 1;
}

/* Scans newly read head bytes for the blank line; returns the offset just past it or -1. */
static int findEndOfHead(struct conn* c, const char* data, int length) {
    for (int i = 0; i < length; i++) {
        if (c->first == 0) {
            c->first = data[i];
        }
        memmove(c->tail, c->tail + 1, 3);
        c->tail[3] = data[i];
        if (memcmp(c->tail, "\r\n\r\n", 4) == 0) {
            return i + 1;
        }
    }
    return -1;
}

static void onReadable(struct worker* w, struct conn* c) {
    static __thread char buf[65536];
    if (c->dead) {
        return;
    }
    if (c->state == HANDSHAKE) {
        ERR_clear_error();
        int rc = SSL_do_handshake(c->ssl);
        if (rc == 1) {
            c->state = READING_HEAD;
            watch(w, c, EPOLLIN);
        } else {
            int err = SSL_get_error(c->ssl, rc);
            if (err == SSL_ERROR_WANT_READ) {
                watch(w, c, EPOLLIN);
            } else if (err == SSL_ERROR_WANT_WRITE) {
                watch(w, c, EPOLLOUT);
            } else {
                closeConn(w, c);
            }
            return;
        }
    }
    for (;;) {
        int n;
        if (c->ssl) {
            ERR_clear_error();
            n = SSL_read(c->ssl, buf, sizeof buf);
            if (n <= 0) {
                int err = SSL_get_error(c->ssl, n);
                if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                    return;
                }
                closeConn(w, c);
                return;
            }
        } else {
            ssize_t r = recv(c->fd, buf, sizeof buf, 0);
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            }
            if (r <= 0) {
                closeConn(w, c);
                return;
            }
            n = (int)r;
        }
        if (c->state != READING_HEAD) {
            continue; /* listener input and source audio are read and dropped */
        }
        if (findEndOfHead(c, buf, n) < 0) {
            continue;
        }
        if (c->first == 'P' || c->first == 'S') {
            c->state = SOURCE;
            if (writeSome(c, sourceHead, (int)sizeof sourceHead - 1) < 0) {
                closeConn(w, c);
                return;
            }
        } else {
            if (!startStreaming(w, c)) {
                return;
            }
        }
    }
}

static void accepted(struct worker* w, int listenFd, int tls) {
    for (;;) {
        int fd = accept4(listenFd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        struct conn* c = calloc(1, sizeof *c);
        c->fd = fd;
        c->slot = -1;
        c->state = READING_HEAD;
        if (tls) {
            c->ssl = SSL_new(tlsContext);
            SSL_set_fd(c->ssl, fd);
            SSL_set_accept_state(c->ssl);
            c->state = HANDSHAKE;
        }
        struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
        epoll_ctl(w->epoll, EPOLL_CTL_ADD, fd, &ev);
    }
}

static void onTick(struct worker* w) {
    uint64_t expirations = 0;
    if (read(w->timer, &expirations, sizeof expirations) != sizeof expirations) {
        return;
    }
    /* A late wake-up serves every slot it passed, so each listener still gets its write. */
    if (expirations > SLOTS) {
        expirations = SLOTS;
    }
    for (uint64_t k = 0; k < expirations; k++) {
        w->tick++;
        struct conn* c = w->slots[w->tick % SLOTS];
        while (c) {
            struct conn* next = c->next;
            int length = c->retryLength > 0 ? c->retryLength : share;
            if (writeSome(c, payload, length) < 0) {
                closeConn(w, c);
            }
            c = next;
        }
    }
}

static void* runWorker(void* arg) {
    struct worker* w = arg;
    struct epoll_event events[512];
    for (;;) {
        int k = epoll_wait(w->epoll, events, 512, -1);
        for (int e = 0; e < k; e++) {
            void* key = events[e].data.ptr;
            if (key == &plainKey) {
                accepted(w, w->listenFd, 0);
            } else if (key == &tlsKey) {
                accepted(w, w->tlsListenFd, 1);
            } else if (key == &timerKey) {
                onTick(w);
            } else {
                onReadable(w, key);
            }
        }
        while (w->closed) {
            struct conn* c = w->closed;
            w->closed = c->next;
            free(c);
        }
    }
    return NULL;
}

static void addKey(int epoll, int fd, void* key) {
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = key};
    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
}

int main(int argc, char** argv) {
    if (argc != 5 && argc != 8) {
        fprintf(stderr,
                "usage: %s BIND_ADDRESS PORT STREAM_BYTES_PER_SECOND WORKERS "
                "[TLS_PORT CERT_FILE KEY_FILE]\n",
                argv[0]);
        return 2;
    }
    bindAddress = argv[1];
    port = atoi(argv[2]);
    share = (int)(atof(argv[3]) * INTERVAL_MS / 1000.0);
    int workers = atoi(argv[4]);
    if (workers < 1) {
        workers = 1;
    }
    const char* burstSetting = getenv("FLOOR_BURST_BYTES");
    burst = burstSetting ? atoi(burstSetting) : 0;
    payload = calloc(1, (size_t)(share > BURST_WRITE ? share : BURST_WRITE));

    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    signal(SIGPIPE, SIG_IGN);

    if (argc == 8) {
        tlsPort = atoi(argv[5]);
        tlsContext = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(tlsContext, argv[6]) != 1 ||
            SSL_CTX_use_PrivateKey_file(tlsContext, argv[7], SSL_FILETYPE_PEM) != 1) {
            ERR_print_errors_fp(stderr);
            return 1;
        }
        SSL_CTX_set_mode(tlsContext,
                         SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }

    /* Only the main thread takes the stop signals. */
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, NULL);

    pthread_t threads[64];
    if (workers > 64) {
        workers = 64;
    }
    for (int i = 0; i < workers; i++) {
        struct worker* w = calloc(1, sizeof *w);
        w->epoll = epoll_create1(EPOLL_CLOEXEC);
        w->listenFd = openAcceptor(port);
        addKey(w->epoll, w->listenFd, &plainKey);
        if (tlsContext) {
            w->tlsListenFd = openAcceptor(tlsPort);
            addKey(w->epoll, w->tlsListenFd, &tlsKey);
        }
        w->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        struct itimerspec spec = {.it_interval = {0, TICK_MS * 1000000L},
                                  .it_value = {0, TICK_MS * 1000000L}};
        timerfd_settime(w->timer, 0, &spec, NULL);
        addKey(w->epoll, w->timer, &timerKey);
        pthread_create(&threads[i], NULL, runWorker, w);
    }
    printf("Listening on %s:%d\n", bindAddress, port);
    fflush(stdout);

    int sig;
    sigwait(&stop, &sig);
    return 0;
}
