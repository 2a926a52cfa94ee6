#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "foundation/AsioTypes.h"

namespace tls_detail {
struct Connection;
}

// How long and how much a lingering close reads from a peer that goes on sending.
struct LingerLimits {
    // Counted from the start of the close, whatever the peer sends meanwhile.
    std::chrono::milliseconds deadline{2000};
    // Bytes read and dropped at most; a peer that sends more is cut off.
    std::size_t bytes = 256 * 1024;
    // Connections of one io_context that linger at once; a close beyond them is immediate
    // (0: never lingers).
    std::size_t perContext = 1024;
    // The peer said it sends nothing more (its request asked to close, had no body and
    // nothing followed it): when it keeps to that (nothing has arrived since) and the whole
    // reply has left the socket, the connection closes at once, without waiting for the
    // peer's end; otherwise it lingers like any other. A close that lingers costs a shutdown,
    // a wake-up and a read more than one that does not, on every such connection.
    bool peerSendsNoMore = false;
};

// Ends a connection whose reply is over without cutting it: closing a socket whose peer's
// bytes are still unread makes the kernel reset the connection, which throws away what it
// had not sent yet (the rest of a reply, a close_notify) and may fail the peer's own sends
// before it has read the reply. So the sending side is shut first (after the close_notify on
// TLS, once the socket has room for it), and what the peer still sends is read and dropped
// until it ends the connection, an error, the byte limit or the deadline; then the descriptor
// closes.
//
// The owner hands the connection over: its operations on it were cancelled and it never
// touches it again; from here on only this close does, on a strand of the connection's
// io_context shared by every lingering close there. `closeNotifyPending`: the close_notify
// waits for room in the socket (it is waited for also when the peer sends no more). Beyond the
// limit of lingering connections of the io_context
// (or on an executor that is not an io_context's), the connection closes at once.
void lingerAndClose(std::shared_ptr<tls_detail::Connection> connection, ssl_context_ptr context,
                    bool closeNotifyPending, const LingerLimits& limits);

// Connections of the io_context that are lingering now. Any thread.
std::size_t lingeringConnections(boost::asio::io_context& context);
