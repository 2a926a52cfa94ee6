#include "streaming/HTTPSSEMetadataSession.h"

#include <random>

#include "audio/MetadataEvent.h"
#include "frontend/FrontendTimeouts.h"
#include "frontend/HTTPResponderImpl.h"
#include "streaming/HTTPSourceSession.h"

namespace asio = boost::asio;

namespace {

// Subscriber keys only tell the sessions of one source apart; they are not
// secrets.
uint64_t drawSubscriberKey() {
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<uint64_t> whole;
    return whole(generator);
}

}  // namespace

HTTPSSEMetadataSession::HTTPSSEMetadataSession(tls_socket_t socket, Setup setup)
    : HTTPSession(std::move(socket), std::move(setup.request)),
      source_(std::move(setup.source)),
      subscriberKey_(drawSubscriberKey()),
      idleTimer_(server_->getIoContext()) {}

// The source's map holds a strong reference while the session is subscribed, so
// nothing is left to unregister here; the base closes the connection and writes
// the access-log line.
HTTPSSEMetadataSession::~HTTPSSEMetadataSession() = default;

std::shared_ptr<HTTPSSEMetadataSession> HTTPSSEMetadataSession::sharedFromThis() {
    return std::static_pointer_cast<HTTPSSEMetadataSession>(shared_from_this());
}

void HTTPSSEMetadataSession::start() {
    // No inactivity deadline (the idle timer takes that role); the client address was
    // resolved when the session was made.
    auto accept = requestHeaders().find("accept");
    if (accept != requestHeaders().end() &&
        accept->second.find("text/event-stream") != std::string::npos) {
        startEventStream();
    } else {
        sendJsonOnce();
    }
}

void HTTPSSEMetadataSession::startEventStream() {
    writeHead({.status = 200,
               .reason = "OK",
               .contentTypeLine = ContentTypeLine::EventStream,
               .headersOnly = true});
    bytesSent_ += responseText().size();
    // The head counts as a write in flight: a title change meanwhile waits for it.
    writing_ = true;
    send([self = sharedFromThis()] { self->onHeadersWritten(); });
}

void HTTPSSEMetadataSession::onHeadersWritten() {
    writing_ = false;
    if (isHeadRequest()) {
        close();
        return;
    }
    streaming_ = true;
    pending_.reset();  // the first event carries the newest title anyway
    writeEvent(currentTitle());
}

void HTTPSSEMetadataSession::sendJsonOnce() {
    auto title = currentTitle();
    writeHead({.status = 200, .reason = "OK", .contentTypeLine = ContentTypeLine::JSON},
              metadataJson(*title));
    bytesSent_ += responseText().size();
    send([self = sharedFromThis()] { self->close(); });
}

void HTTPSSEMetadataSession::sendEvent(std::shared_ptr<const std::string> title) {
    asio::post(*strand_, [self = sharedFromThis(), title = std::move(title)]() mutable {
        if (self->isClosed() || !title) {
            return;
        }
        if (!self->streaming_ || self->writing_) {
            self->pending_ = std::move(title);
            return;
        }
        if (title != self->lastSent_) {
            self->writeEvent(std::move(title));
        }
    });
}

void HTTPSSEMetadataSession::writeEvent(std::shared_ptr<const std::string> title) {
    if (isClosed() || !socket_.is_open()) {
        return;
    }
    eventBuffer_ = metadataEventText(*title);
    lastSent_ = std::move(title);
    writing_ = true;
    asio::async_write(
        socket_, asio::buffer(eventBuffer_),
        asio::bind_executor(
            *strand_, [self = sharedFromThis()](const boost::system::error_code& ec,
                                                std::size_t n) { self->onEventWritten(ec, n); }));
}

void HTTPSSEMetadataSession::onEventWritten(const boost::system::error_code& ec, std::size_t n) {
    writing_ = false;
    if (ec) {
        onIoError(ec);
        return;
    }
    bytesSent_ += n;
    armIdleTimer();
    if (pending_) {
        auto next = std::move(pending_);
        pending_.reset();
        if (next != lastSent_) {
            writeEvent(std::move(next));
        }
    }
}

void HTTPSSEMetadataSession::armIdleTimer() {
    if (isClosed()) {
        return;
    }
    // Setting the expiry cancels a wait still pending; its handler sees
    // operation_aborted.
    idleTimer_.expires_at(saturatingDeadline(sseIdleTimeout()));
    idleTimer_.async_wait(asio::bind_executor(
        *strand_,
        [self = sharedFromThis()](const boost::system::error_code& ec) { self->onIdleTimer(ec); }));
}

void HTTPSSEMetadataSession::onIdleTimer(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted || isClosed()) {
        return;
    }
    close();
}

void HTTPSSEMetadataSession::close() {
    shutdown(true);
}

void HTTPSSEMetadataSession::sourceDisconnected() {
    asio::post(*strand_, [self = sharedFromThis()] { self->shutdown(false); });
}

void HTTPSSEMetadataSession::shutdown(bool unregister) {
    if (isClosed()) {
        return;
    }
    idleTimer_.cancel();
    HTTPSession::close();
    if (unregister && source_) {
        source_->removeMetadataSubscriber(subscriberKey_);
    }
    source_.reset();
}

std::shared_ptr<const std::string> HTTPSSEMetadataSession::currentTitle() const {
    std::shared_ptr<const std::string> title = source_ ? source_->titleSnapshot() : nullptr;
    return title ? title : std::make_shared<const std::string>();
}
