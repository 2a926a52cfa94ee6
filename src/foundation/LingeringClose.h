#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "foundation/AsioTypes.h"

namespace tls_detail {
struct Connection;
}

// Connections of the process that may linger at once by default: half its descriptor limit
// (the soft limit, read at the first call; the server raises it to the hard limit before it
// accepts anything), so that a crowd of ordinary clients runs out of descriptors for new
// connections before it fills the lingering places. At least 1024.
std::size_t defaultLingerPlaces();

// How long a lingering close waits, and how many connections may linger at once.
struct LingerLimits {
    // While the reply is still in the socket: the longest time without progress (none of its
    // bytes sent on) before the close gives up, as a write that the peer does not take would
    // be given up. A peer that reads on, however slowly, is waited for.
    std::chrono::nanoseconds stalled = std::chrono::seconds(15);
    // Once the reply has left the socket: how long the close reads and drops what the peer
    // still sends at most, in all ...
    std::chrono::nanoseconds linger = std::chrono::seconds(30);
    // ... and at most between two arrivals of the peer's bytes (a peer that has gone quiet has
    // read the reply or never will).
    std::chrono::nanoseconds gap = std::chrono::seconds(5);
    // Connections of the process that linger at once; a close beyond them is immediate
    // (0: never lingers).
    std::size_t places = defaultLingerPlaces();
    // The peer said it sends nothing more (its request asked to close, had no body and
    // nothing followed it): when it keeps to that (nothing has arrived since) and the whole
    // reply has left the socket, the connection closes at once, without waiting for the
    // peer's end; otherwise it lingers like any other. A close that lingers costs a shutdown,
    // a wake-up and a read more than one that does not, on every such connection.
    bool peerSendsNoMore = false;
};

// Ends a connection whose reply is over without cutting it: closing a socket whose peer's
// bytes are still unread, or that receives bytes once closed, makes the kernel reset the
// connection, which throws away what it had not sent yet (the rest of a reply, a close_notify)
// and may fail the peer's own sends before it has read the reply. So what the peer sends is
// read and dropped (the kernel discards it without copying; on TLS the records are dropped
// undecrypted, as nothing more is read from the connection) for as long as the close lasts,
// in two stages:
//  - while the reply (on TLS with its close_notify, once the socket has room for it) is still
//    in the socket, the close waits for it to leave, for as long as the peer takes it;
//  - then the sending side is shut, and the close lingers until the peer ends the connection,
//    an error, or the time limits (`linger` in all, `gap` between arrivals).
// Then the descriptor closes. A peer that has ended its side can send nothing more: the close
// is immediate then (once a close_notify still waiting has gone), and the kernel sends what is
// left of the reply.
//
// The owner hands the connection over: its operations on it were cancelled and it never
// touches it again; from here on only this close does, on a strand of the connection's
// io_context shared by every lingering close there. `closeNotifyPending`: the close_notify
// waits for room in the socket (it is waited for also when the peer sends no more). Beyond the
// limit of lingering connections (or on an executor that is not an io_context's), the
// connection closes at once.
void lingerAndClose(std::shared_ptr<tls_detail::Connection> connection, ssl_context_ptr context,
                    bool closeNotifyPending, const LingerLimits& limits);

// Connections of the io_context that are lingering now. Any thread.
std::size_t lingeringConnections(boost::asio::io_context& context);
