/*
 * Defines HTTPResponder's members for its owners. writeHead records the status, looks up the
 * custom-header policy for the request's Host, the owner's path, the listen socket and the origin,
 * and builds the reply into responseText_. send then writes that same text on the owner's socket
 * through its strand. Because the write reads responseText_ directly, writeHead or a two-argument
 * send must not run again until the completion or the error hook has run.
 */
#pragma once

#include "foundation/HeaderFields.h"
#include "foundation/ServerConfig.h"
#include "foundation/TLSSocket.h"
#include "frontend/HTTPResponder.h"
#include "frontend/ServerContext.h"

// Host is empty when the request has none; the policy comes back by value, so callers keep their
// own copy.
template <typename Owner>
CustomHeaderPolicy HTTPResponder<Owner>::getCustomHeaders(const std::string& origin) {
    const ServerContext* server = owner().responderServer();
    return server->config().getCustomHeaders(headerOrEmpty(requestHeaders_, "host"),
                                             owner().responderPath(), server->getListenSocket(),
                                             origin);
}

template <typename Owner>
void HTTPResponder<Owner>::writeHead(const ResponseHead& head, std::string_view body) {
    // Recorded before anything is sent, so the access log shows this status even if the write
    // never happens.
    status_ = head.status;
    // Static, so the reference bound below stays valid when the fallback is what headerOr hands
    // back.
    static const std::string star = "*";
    const std::string& origin = headerOr(requestHeaders_, "origin", star);
    CustomHeaderPolicy policy = getCustomHeaders(origin);
    // The origin view points into the header map or `star`; it is used only while
    // buildResponseHead runs.
    ResponseHeadContext context{&policy, origin, keepAlive_, owner().isHeadRequest()};
    buildResponseHead(responseText_, head, body, context);
}

template <typename Owner>
void HTTPResponder<Owner>::send(std::string text, std::function<void()> completion) {
    responseText_ = std::move(text);
    send(std::move(completion));
}

template <typename Owner>
void HTTPResponder<Owner>::send(std::function<void()> completion) {
    // With no socket, neither the completion nor onResponderWriteError runs.
    if (!owner().responderSocket().valid()) {
        // The connection has moved on to a session: nothing to write on.
        return;
    }
    // The handlers capture `this`, so holding `self` keeps the owner and responseText_ alive until
    // the write finishes.
    auto self = owner().shared_from_this();
    auto& strand = owner().responderStrand();
    // dispatch runs at once when already on the strand. async_write keeps writing until the whole
    // text is out or an error occurs.
    boost::asio::dispatch(strand, [this, self, completion = std::move(completion)]() mutable {
        boost::asio::async_write(
            owner().responderSocket(), boost::asio::buffer(responseText_),
            boost::asio::bind_executor(owner().responderStrand(),
                                       [this, self, completion = std::move(completion)](
                                           const boost::system::error_code& ec, std::size_t) {
                                           // On error the completion is dropped, and the owner's
                                           // hook decides what happens to the connection.
                                           if (ec) {
                                               owner().onResponderWriteError(ec);
                                               return;
                                           }
                                           // An empty completion is allowed; the write still
                                           // happens.
                                           if (completion) {
                                               completion();
                                           }
                                       }));
    });
}
