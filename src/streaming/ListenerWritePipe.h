#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/buffer.hpp>

#include "audio/IcyMetadata.h"
#include "audio/ListenerWriteChunk.h"
#include "foundation/AsioTypes.h"
#include "foundation/HandlerMemory.h"
#include "foundation/TLSSocket.h"

// What a send carries: it decides how its completion is counted and what follows it.
enum class PipePayload : uint8_t {
    Audio,        // live or midroll audio: counts for the access log and the frame countdown
    HeaderPages,  // the source's Ogg header pages: counted nowhere
    AdFile,       // a chunk of a pre- or postroll file: counts for the access log
};

// When the owner's next send step runs after a send has been written whole.
enum class PipeNext : uint8_t {
    Visit,  // at the next pacing visit
    Soon,   // posted at once: more was readable than one send holds (a listener catching up)
    Now,    // at once, inside the completion
};

// One send: bytes that stay valid and unchanged until the send completes (kept alive by
// `keep` when the caller does not hold them otherwise). At most 4 GB.
struct PipeSend {
    std::span<const uint8_t> bytes{};
    PipePayload payload = PipePayload::Audio;
    bool continueAtOnce = false;
    std::shared_ptr<const void> keep{};
};

// A listener's write pipe: the one write chain of its connection.
//
// A send hands it bytes; it puts an ICY title block at every metadata point (when the listener
// asked for titles) and writes the lot as one gather list, refilled from the rest of the bytes
// while a send holds more than one list takes. Exactly one send is in flight at a time. On a
// non-blocking connection (plain or TLS) a write is one non-blocking call with no handler; what
// the socket does not take is held back until writeHeldBack() (the next pacing visit). A socket
// that refused non-blocking mode takes write_some calls whose handlers come from the thread's
// handler pool, so a steady loop never allocates.
//
// It also holds the action deferred behind a write (a midroll start, a source switch, a
// postroll): the action runs once no write is in flight and the countdown of audio bytes to
// the end of the current frame has run out, at the completion of the write that gets there.
//
// Threads: every call, and every completion, on the owner's strand.
class ListenerWritePipe {
  public:
    // What the pipe asks of the session it writes for.
    class Owner {
      public:
        // The title for the block at the next metadata point.
        virtual std::shared_ptr<const std::string> pipeTitle() const = 0;
        // The peer took part of a send: it is alive.
        virtual void onPipeProgress() = 0;
        // A send was written whole (before its deferred action, if any, runs).
        virtual void onPipeWritten(PipePayload payload, std::size_t bytes) = 0;
        // What follows a send that was written whole, when no deferred action took over (an
        // ad file's chunk follows also after one did).
        virtual void onPipeIdle(PipePayload payload, PipeNext next) = 0;
        // A write failed; the pipe is idle.
        virtual void onPipeError(const boost::system::error_code& ec) = 0;
        virtual bool pipeClosed() const = 0;
        // Keeps the owner (and its pipe) alive while a handler is pending.
        virtual std::shared_ptr<void> pipeKeepAlive() = 0;
        // The connection, and the strand every handler of the pipe runs on. Asked at each
        // write rather than kept, so that a listener pays nothing more for them.
        virtual tls_socket_t& pipeSocket() = 0;
        virtual strand_t& pipeStrand() = 0;

      protected:
        ~Owner() = default;
    };

    // The handlers of the write chain (and the owner's posted steps and waits) come from this
    // per-thread pool: a block fits the largest of them, a TLS write waiting for the socket (304
    // bytes; a plain write 232).
    using HandlerBlocks = HandlerBlockPool<384>;

    // A 32 kB block crosses at most two metadata points (16 kB apart): five entries. A longer
    // send is written one gather list after another.
    static constexpr std::size_t kMaxGather = 8;

    explicit ListenerWritePipe(Owner& owner) : owner_(owner) {}
    ListenerWritePipe(const ListenerWritePipe&) = delete;
    ListenerWritePipe& operator=(const ListenerWritePipe&) = delete;

    // Title blocks every `interval` bytes of stream data from now on (0: none).
    void setMetadataInterval(uint64_t interval);
    uint64_t metadataInterval() const { return metadataInterval_; }

    // The block live audio is copied into before a send (taken from the thread's free list at
    // the first call; given back when the send completes, or by releaseChunk).
    uint8_t* chunk();
    void releaseChunk() { chunk_.release(); }

    // Writes `what` (one send; only while none is in flight).
    void send(PipeSend what);
    // A send is in flight (written in part, held back or waiting for its completion).
    bool busy() const { return writeInFlight_; }
    // Writes what the socket held back of the send in flight, if anything.
    void writeHeldBack();
    // Audio bytes of the send in flight that its completion counts off the countdown.
    std::size_t audioInFlight() const;

    // Audio bytes still to write before the deferred action runs: -1 none, 0 run out.
    int32_t countdown() const { return countdown_; }
    void setCountdown(int32_t bytes) { countdown_ = bytes; }
    bool hasDeferredAction() const { return static_cast<bool>(deferred_); }
    // Sets the deferred action (replacing any) and runs it at once when nothing holds it back.
    void deferAction(std::function<void()> action);

  private:
    void fillGather();
    // Appends `length` payload bytes at `data` to the gather list, with title blocks at the
    // metadata points; returns the bytes taken (less than length when the list is full).
    std::size_t appendPayload(const uint8_t* data, std::size_t length);
    void writeGather();
    void writeMore();
    void onWritten(const boost::system::error_code& ec, std::size_t written);
    // Drops `written` bytes from the front of the gather list; true when it is all written.
    bool dropWritten(std::size_t written);
    void fail(const boost::system::error_code& ec);
    void finish();
    // Runs the deferred action when it is due; true when it ran.
    bool runDeferredAction();

    Owner& owner_;

    std::array<boost::asio::const_buffer, kMaxGather> gather_;
    // The send in flight: what keeps its bytes alive, the bytes not yet in the gather list.
    ListenerWriteChunk chunk_;
    std::shared_ptr<const void> keep_;
    const uint8_t* rest_ = nullptr;
    uint32_t restLength_ = 0;
    uint32_t length_ = 0;

    int32_t bytesUntilMetadata_ = 0;
    uint32_t metadataInterval_ = 0;
    IcyMetadata icy_;

    std::function<void()> deferred_;
    int32_t countdown_ = -1;

    uint8_t gatherCount_ = 0;
    uint8_t gatherFirst_ = 0;  // entries before it are written
    PipePayload payload_ = PipePayload::Audio;
    bool writeInFlight_ = false;
    bool continueAtOnce_ = false;
    // The socket did not take the whole gather list: the rest waits for writeHeldBack().
    bool heldBack_ = false;
};
