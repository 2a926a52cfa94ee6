#include "streaming/ListenerWritePipe.h"

#include <algorithm>

namespace asio = boost::asio;

void ListenerWritePipe::setMetadataInterval(uint64_t interval) {
    metadataInterval_ = static_cast<uint32_t>(interval);
    bytesUntilMetadata_ = static_cast<int32_t>(interval);
}

uint8_t* ListenerWritePipe::chunk() {
    if (chunk_.empty()) {
        chunk_ = ListenerWriteChunk::acquire();
    }
    return chunk_.data();
}

void ListenerWritePipe::send(PipeSend what) {
    payload_ = what.payload;
    continueAtOnce_ = what.continueAtOnce;
    keep_ = std::move(what.keep);
    rest_ = what.bytes.data();
    restLength_ = static_cast<uint32_t>(what.bytes.size());
    length_ = restLength_;
    writeInFlight_ = true;
    heldBack_ = false;
    fillGather();
    writeGather();
}

std::size_t ListenerWritePipe::audioInFlight() const {
    return writeInFlight_ && payload_ == PipePayload::Audio ? length_ : 0;
}

void ListenerWritePipe::writeHeldBack() {
    if (writeInFlight_ && heldBack_) {
        heldBack_ = false;
        writeGather();
    }
}

void ListenerWritePipe::deferAction(std::function<void()> action) {
    deferred_ = std::move(action);
    runDeferredAction();
}

bool ListenerWritePipe::runDeferredAction() {
    if (!deferred_ || countdown_ > 0 || writeInFlight_ || owner_.pipeClosed()) {
        return false;
    }
    // Taken out before it runs, so that an action it defers in turn is not cleared afterwards.
    auto action = std::move(deferred_);
    deferred_ = nullptr;
    action();
    return true;
}

void ListenerWritePipe::fillGather() {
    gatherCount_ = 0;
    gatherFirst_ = 0;
    const std::size_t taken = appendPayload(rest_, restLength_);
    rest_ += taken;
    restLength_ -= static_cast<uint32_t>(taken);
}

std::size_t ListenerWritePipe::appendPayload(const uint8_t* data, std::size_t length) {
    std::shared_ptr<const std::string> title;
    std::size_t offset = 0;
    while (offset < length && gatherCount_ + 2u <= kMaxGather) {
        if (metadataInterval_ > 0 && bytesUntilMetadata_ <= 0) {
            if (!title) {
                title = owner_.pipeTitle();
            }
            gather_[gatherCount_++] = icy_.next(title ? std::string_view(*title) : "");
            bytesUntilMetadata_ = static_cast<int32_t>(metadataInterval_);
        }
        std::size_t take = length - offset;
        if (metadataInterval_ > 0) {
            take = std::min<std::size_t>(take, static_cast<std::size_t>(bytesUntilMetadata_));
        }
        gather_[gatherCount_++] = asio::buffer(data + offset, take);
        offset += take;
        if (metadataInterval_ > 0) {
            bytesUntilMetadata_ -= static_cast<int32_t>(take);
        }
    }
    return offset;
}

void ListenerWritePipe::writeGather() {
    tls_socket_t& socket = owner_.pipeSocket();
    if (!socket.lowest_layer().non_blocking()) {
        writeMore();
        return;
    }
    // Most writes fit the socket's buffer at once: a non-blocking write finishes them here,
    // without a completion to dispatch and without keeping the block any longer. What the
    // socket does not take waits for the next pacing visit, which writes it first: one write
    // per interval also for a listener slower than the stream, and no wait for the socket to
    // drain in between.
    for (;;) {
        boost::system::error_code ec;
        // On TLS a write the socket does not take is repeated at the next visit with the same
        // bytes, as OpenSSL requires.
        std::size_t written =
            socket.write_some(std::span<const asio::const_buffer>(gather_.data() + gatherFirst_,
                                                                  gatherCount_ - gatherFirst_),
                              ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec = {};
            written = 0;
        }
        if (ec) {
            fail(ec);
            return;
        }
        if (!dropWritten(written)) {
            if (written > 0) {
                // A slow reader that takes part of a write is alive: only a listener that
                // takes nothing for the whole deadline is closed.
                owner_.onPipeProgress();
            }
            heldBack_ = true;
            // A listener the socket holds back is not one catching up.
            continueAtOnce_ = false;
            return;
        }
        if (restLength_ == 0) {
            break;
        }
        // A send longer than one gather list (header pages, or a chunk with more title blocks
        // than one list holds): its rest follows at once.
        fillGather();
    }
    finish();
}

void ListenerWritePipe::writeMore() {
    // The gather list is written with write_some calls of our own rather than a composed
    // write: its operation fits a block of the thread's handler pool, so a steady loop does
    // not allocate. The handler keeps the owner alive, and through it this pipe.
    std::shared_ptr<ListenerWritePipe> self(owner_.pipeKeepAlive(), this);
    owner_.pipeSocket().async_write_some(
        std::span<const asio::const_buffer>(gather_.data() + gatherFirst_,
                                            gatherCount_ - gatherFirst_),
        asio::bind_executor(
            owner_.pipeStrand(),
            withPooledHandlerMemory<HandlerBlocks>(
                [self = std::move(self)](const boost::system::error_code& ec, std::size_t written) {
                    self->onWritten(ec, written);
                })));
}

void ListenerWritePipe::onWritten(const boost::system::error_code& ec, std::size_t written) {
    if (ec) {
        fail(ec);
        return;
    }
    if (!dropWritten(written)) {
        writeMore();
        return;
    }
    if (restLength_ > 0) {
        fillGather();
        writeGather();
        return;
    }
    finish();
}

bool ListenerWritePipe::dropWritten(std::size_t written) {
    while (gatherFirst_ < gatherCount_ && written >= gather_[gatherFirst_].size()) {
        written -= gather_[gatherFirst_].size();
        ++gatherFirst_;
    }
    if (gatherFirst_ < gatherCount_) {
        gather_[gatherFirst_] += written;
        return false;
    }
    return true;
}

void ListenerWritePipe::fail(const boost::system::error_code& ec) {
    writeInFlight_ = false;
    heldBack_ = false;
    chunk_.release();
    keep_.reset();
    owner_.onPipeError(ec);
}

void ListenerWritePipe::finish() {
    writeInFlight_ = false;
    chunk_.release();
    keep_.reset();
    const PipePayload payload = payload_;
    const std::size_t bytes = length_;
    const bool atOnce = continueAtOnce_;
    continueAtOnce_ = false;
    owner_.onPipeWritten(payload, bytes);
    if (payload == PipePayload::Audio && countdown_ > 0) {
        countdown_ = static_cast<int32_t>(
            std::max<int64_t>(int64_t(countdown_) - static_cast<int64_t>(bytes), 0));
        if (countdown_ > 0) {
            // The frame the deferred action waits for goes on at once.
            owner_.onPipeIdle(payload, PipeNext::Now);
            return;
        }
    }
    // An action deferred while this send was in flight, or one whose frame end this send
    // reached, starts now. An ad file goes on between two chunks after it.
    if (runDeferredAction() && payload != PipePayload::AdFile) {
        return;
    }
    PipeNext next = PipeNext::Now;
    if (payload == PipePayload::Audio) {
        next = atOnce ? PipeNext::Soon : PipeNext::Visit;
    }
    owner_.onPipeIdle(payload, next);
}
