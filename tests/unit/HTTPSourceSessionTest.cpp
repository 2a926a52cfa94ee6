#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "EncodedAudio.h"
#include "audio/AudioFormat.h"
#include "audio/FrameSyncRule.h"
#include "audio/StreamAudioBufferReader.h"
#include "foundation/MountConfig.h"
#include "frontend/HTTPStreamingServer.h"
#include "streaming/HTTPListenerSession.h"
#include "streaming/HTTPSourceSession.h"
#include "streaming/StreamingServices.h"

namespace {

// A source whose ring is a read-only mapping, as a file source's is.
class ReadOnlyRingSource : public HTTPSourceSession {
  public:
    using HTTPSourceSession::HTTPSourceSession;
    bool hasWritableRing() const override { return false; }
};

// A source without a connection, built the way relays and audio-file sources are.
class UnconnectedSource : public HTTPSourceSession {
  public:
    explicit UnconnectedSource(SourceSessionSetup setup) : HTTPSourceSession(std::move(setup)) {}
};

class SourceSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server = std::make_shared<HTTPStreamingServer>(
            io, ListenSocketConfig("127.0.0.1", 0, false), config, nullptr);
    }

    template <class Session = HTTPSourceSession>
    std::shared_ptr<Session> makeSource(HeaderMap headers, const std::string& mount = "/live") {
        tls_socket_t socket(boost::asio::ip::tcp::socket(io), nullptr, false);
        return std::make_shared<Session>(
            std::move(socket),
            SourceSessionSetup{server.get(), &streaming, mount,
                               fmt::format("SOURCE {} HTTP/1.0", mount), std::move(headers)});
    }

    static void feed(HTTPSourceSession& source, const std::vector<uint8_t>& bytes, size_t from,
                     size_t to, size_t step = 4096) {
        for (size_t i = from; i < to; i += step) {
            source.onAudioData(bytes.data() + i, std::min(step, to - i));
        }
    }

    // Five seconds of noise: enough encoded bytes for the header pages and the first audio
    // pages of any codec.
    std::string noise(int rate) {
        std::string path = (audio.dir() / ("noise-" + std::to_string(rate) + ".wav")).string();
        std::string command = "sox -R -n -r " + std::to_string(rate) + " -c 2 -b 16 " + path +
                              " synth 5 pinknoise vol 0.5";
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error(command);
        }
        return path;
    }

    // Where the last whole MPEG audio frame among the first limit bytes of a stream ends.
    static uint64_t wholeMpegFramesEnd(const std::vector<uint8_t>& mp3, size_t limit) {
        const FrameSyncRule& rule = *frameSyncRuleFor(AudioFormat::MPEG);
        size_t at = 0;
        while (at < mp3.size() && (mp3[at] != 0xFF || (mp3[at + 1] & 0xE0) != 0xE0)) {
            ++at;
        }
        FrameHeader header;
        while (at + 4 <= mp3.size() &&
               rule.check(mp3.data() + at, 4, header) == FrameCheck::Frame &&
               at + header.length <= limit) {
            at += header.length;
        }
        return at;
    }

    static std::vector<uint8_t> oldestBytes(StreamAudioBuffer& ring, size_t n) {
        std::vector<uint8_t> out(n);
        std::shared_lock lock(ring.mutex());
        ring.copyOutLocked(ring.totalWritten() - ring.bytesWritten(), out.data(), n);
        return out;
    }

    boost::asio::io_context io;
    std::shared_ptr<const ServerConfig> config = std::make_shared<ServerConfig>();
    StreamingServices streaming{config};
    SourceSessionMap& sources = streaming.sources();
    std::shared_ptr<HTTPStreamingServer> server;
    EncodedAudio audio;
};

TEST_F(SourceSessionTest, Mp3RatesComeFromHeadersThenFromTheStream) {
    auto mp3 = audio.encode(noise(48000), "lame --quiet -b 96 --resample 48 {in} {out}", "n.mp3");
    auto source = makeSource({{"content-type", "audio/mpeg"}, {"ice-bitrate", "64"}});
    EXPECT_EQ(source->audioFormat(), AudioFormat::MPEG);
    EXPECT_EQ(source->bitrate(), 64);
    EXPECT_EQ(source->codec(), CodecKind::Uninitialized);

    // Too little for the probe: the defaults stand in for what is not known yet.
    source->onAudioData(mp3.data(), 500);
    EXPECT_EQ(source->codec(), CodecKind::Uninitialized);
    EXPECT_EQ(source->bitrate(), 128);

    feed(*source, mp3, 500, mp3.size());
    EXPECT_EQ(source->codec(), CodecKind::MP3);
    EXPECT_EQ(source->bitrate(), 96);
    EXPECT_EQ(source->samplerate(), 48000);
    EXPECT_EQ(source->inputSamplerate(), 48000);
    EXPECT_EQ(source->audioBuffer()->totalWritten(), mp3.size());
    EXPECT_EQ(source->formatKey(), "480002audio/mpeg");
}

TEST_F(SourceSessionTest, OggHeaderPagesArePublishedOnceWhenComplete) {
    auto vorbis = audio.encode(noise(44100), "oggenc -Q {in} -o {out}", "n.ogg");
    auto source = makeSource({{"content-type", "audio/ogg"}});
    EXPECT_EQ(source->requestHeader("content-type"), "application/ogg");
    EXPECT_TRUE(source->isOggContentType());
    EXPECT_EQ(source->audioFormat(), AudioFormat::Ogg);

    feed(*source, vorbis, 0, 8192);
    EXPECT_EQ(source->oggHeaderPages(), nullptr) << "nothing is published before 15000 bytes";

    feed(*source, vorbis, 8192, vorbis.size());
    auto pages = source->oggHeaderPages();
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(source->codec(), CodecKind::Vorbis);
    ASSERT_GT(pages->size(), 4u);
    EXPECT_LT(pages->size(), vorbis.size());
    // The pages are the very start of the stream, and they stay the same object.
    EXPECT_TRUE(std::equal(pages->begin(), pages->end(), vorbis.begin()));
    source->onAudioData(vorbis.data(), 1000);
    EXPECT_EQ(source->oggHeaderPages(), pages);
    EXPECT_EQ(source->audioBuffer()->capacity(), HTTPSourceSession::kInitialRingSize);
}

TEST_F(SourceSessionTest, OggFlacMovesToTheLargerRingWithItsFirstBytes) {
    auto flac = audio.encode(noise(44100), "flac --ogg -s -o {out} {in}", "n.oga");
    ASSERT_GT(flac.size(), 20000u);
    auto source = makeSource({{"content-type", "application/ogg"}});
    auto firstRing = source->audioBuffer();
    // A listener that joined before the codec was known.
    feed(*source, flac, 0, 4096);
    StreamAudioBufferReader early(firstRing, ReaderStartMode::Medium);
    early.syncToFrame(AudioFormat::Ogg, source->bitrate());
    feed(*source, flac, 4096, std::min<size_t>(flac.size(), 100000));
    EXPECT_EQ(source->codec(), CodecKind::FLAC);
    auto ring = source->audioBuffer();
    ASSERT_NE(ring, firstRing);
    EXPECT_EQ(ring->capacity(), HTTPSourceSession::kFlacRingSize);
    // Readers of the first ring are sent on to the new one.
    EXPECT_TRUE(firstRing->replaced());
    EXPECT_EQ(firstRing->successor().buffer, ring);
    EXPECT_EQ(oldestBytes(*ring, 4000), std::vector<uint8_t>(flac.begin(), flac.begin() + 4000));
    // ... goes on reading the stream from the larger ring.
    std::vector<uint8_t> out(200000);
    uint64_t got = 0;
    for (int i = 0; i < 10 && got < 40000; ++i) {
        got += early.read(out.data() + got, out.size() - got);
    }
    EXPECT_GT(got, 40000u);
    EXPECT_EQ(early.buffer(), ring);
}

TEST_F(SourceSessionTest, BadOggSyncClosesTheSource) {
    auto mp3 = audio.mp3();
    auto source = makeSource({{"content-type", "application/ogg"}});
    sources.set("/live", source);
    feed(*source, mp3, 0, 20000);
    EXPECT_TRUE(source->isClosed());
    EXPECT_EQ(source->state(), SourceState::Stopped);
    EXPECT_EQ(sources.find("/live"), nullptr);
}

TEST_F(SourceSessionTest, HandOverCutsTheOldIntakeAndSharesTheRing) {
    auto mp3 = audio.mp3();
    auto old = makeSource({{"content-type", "audio/mpeg"}});
    feed(*old, mp3, 0, 20000);
    auto ring = old->audioBuffer();

    auto successor = makeSource({{"content-type", "audio/mpeg"}});
    ASSERT_EQ(old->formatKey(), successor->formatKey());
    old->handOverTo(successor);
    EXPECT_EQ(successor->audioBuffer(), ring);
    // The old stream was cut mid-frame: it now ends on its last whole frame, where the
    // successor's first frame goes.
    EXPECT_EQ(ring->totalWritten(), wholeMpegFramesEnd(mp3, 20000));
    EXPECT_EQ(successor->audioFormat(), old->audioFormat());
    EXPECT_EQ(successor->bitrate(), old->bitrate());

    // A chunk of the old stream that is still on its way lands nowhere.
    const uint64_t before = ring->totalWritten();
    old->onAudioData(mp3.data() + 20000, 5000);
    EXPECT_EQ(ring->totalWritten(), before);

    successor->onAudioData(mp3.data() + 20000, 5000);
    EXPECT_EQ(ring->totalWritten(), before + 5000);
}

TEST_F(SourceSessionTest, SourceWithoutAConnectionTakesAudioAndHandsItsStreamOver) {
    auto mp3 = audio.encode(noise(48000), "lame --quiet -b 96 --resample 48 {in} {out}", "n.mp3");
    auto relay = std::make_shared<UnconnectedSource>(
        SourceSessionSetup{server.get(), &streaming, "/live", "INTERNAL/1.0 RELAY",
                           HeaderMap{{"content-type", "audio/mpeg"}, {"ice-bitrate", "64"}}});
    EXPECT_FALSE(relay->hasConnection());
    streaming.addSource("/live", relay);
    feed(*relay, mp3, 0, 20000);
    relay->setTitle("Relayed");
    EXPECT_EQ(relay->codec(), CodecKind::MP3);
    auto ring = relay->audioBuffer();
    EXPECT_EQ(ring->totalWritten(), 20000u);

    // A successor with other rates in its headers goes on with the whole stream.
    auto successor = makeSource(
        {{"content-type", "audio/mpeg"}, {"ice-samplerate", "22050"}, {"ice-bitrate", "32"}});
    relay->handOverTo(successor);
    EXPECT_EQ(successor->audioBuffer(), ring);
    EXPECT_EQ(successor->title(), "Relayed");
    EXPECT_EQ(successor->audioFormat(), relay->audioFormat());
    EXPECT_EQ(successor->bitrate(), 96);
    EXPECT_EQ(successor->samplerate(), 48000);
    EXPECT_EQ(successor->inputSamplerate(), 48000);
    EXPECT_EQ(successor->channels(), 2);
    // Its own codec is found in its own bytes.
    EXPECT_EQ(successor->codec(), CodecKind::Uninitialized);
    // The handed-over stream ends on a whole frame, and the old intake writes no more.
    const uint64_t handedAt = ring->totalWritten();
    EXPECT_EQ(handedAt, wholeMpegFramesEnd(mp3, 20000));
    relay->onAudioData(mp3.data() + 20000, 5000);
    EXPECT_EQ(ring->totalWritten(), handedAt);
    successor->onAudioData(mp3.data() + 20000, 5000);
    EXPECT_EQ(ring->totalWritten(), handedAt + 5000);

    // Without a connection it still closes once and leaves the source map.
    relay->close();
    relay->close();
    EXPECT_TRUE(relay->isClosed());
    EXPECT_EQ(relay->state(), SourceState::Stopped);
    EXPECT_EQ(sources.find("/live"), nullptr);
}

TEST_F(SourceSessionTest, ADepartingSourceLeavesItsRingOnAWholeFrame) {
    // Listeners may stay on the ring for the next source of this format.
    auto mp3 = audio.mp3();
    auto source = makeSource({{"content-type", "audio/mpeg"}});
    sources.set("/live", source);
    feed(*source, mp3, 0, 20000);
    auto ring = source->audioBuffer();
    ASSERT_EQ(ring->totalWritten(), 20000u);
    source->close();
    EXPECT_EQ(ring->totalWritten(), wholeMpegFramesEnd(mp3, 20000));
}

TEST_F(SourceSessionTest, HandOverWhileTheOldSourceIsStillWritingOnAnotherThread) {
    auto old = makeSource({{"content-type", "audio/mpeg"}});
    auto successor = makeSource({{"content-type", "audio/mpeg"}});
    auto ring = old->audioBuffer();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> calls{0};
    std::thread writer([&] {
        std::vector<uint8_t> junk(1000, 0xAA);
        while (!stop.load()) {
            old->onAudioData(junk.data(), junk.size());
            calls.fetch_add(1);
        }
    });
    while (calls.load() < 100) {
        std::this_thread::yield();
    }
    old->handOverTo(successor);
    const uint64_t atHandOver = ring->totalWritten();
    const uint64_t callsAtHandOver = calls.load();
    while (calls.load() < callsAtHandOver + 100) {
        std::this_thread::yield();
    }
    stop = true;
    writer.join();
    EXPECT_EQ(ring->totalWritten(), atHandOver);
    EXPECT_EQ(successor->audioBuffer(), ring);
}

TEST_F(SourceSessionTest, ReadOnlyRingIsNeverHandedOver) {
    auto mp3 = audio.mp3();
    auto old = makeSource<ReadOnlyRingSource>({{"content-type", "audio/mpeg"}});
    auto oldRing = old->audioBuffer();
    auto successor = makeSource({{"content-type", "audio/mpeg"}});
    auto ownRing = successor->audioBuffer();
    old->handOverTo(successor);
    EXPECT_EQ(successor->audioBuffer(), ownRing);
    successor->onAudioData(mp3.data(), 1000);
    EXPECT_EQ(oldRing->totalWritten(), 0u);
    EXPECT_EQ(ownRing->totalWritten(), 1000u);
}

TEST_F(SourceSessionTest, DisconnectRunsOnceAndSparesASuccessorsEntry) {
    auto first = makeSource({{"content-type", "audio/mpeg"}});
    auto second = makeSource({{"content-type", "audio/mpeg"}});
    sources.set("/live", first);
    EXPECT_EQ(first->state(), SourceState::Initialized);

    // Replaced: the first source's departure leaves the second one mapped.
    sources.set("/live", second);
    first->disconnect(false);
    first->disconnect(false);
    EXPECT_EQ(first->state(), SourceState::Stopped);
    EXPECT_TRUE(first->isClosed());
    EXPECT_EQ(sources.find("/live"), second);

    second->close();
    EXPECT_EQ(sources.find("/live"), nullptr);
}

// Records what the sources holding it do with it.
class FakeHLSOutput : public SourceHLSOutput {
  public:
    void pause() override { calls.push_back("pause"); }
    void resume(const std::shared_ptr<HTTPSourceSession>& source) override {
        calls.push_back("resume " + std::to_string(reinterpret_cast<uintptr_t>(source.get())));
    }
    void stop() override {
        calls.push_back("stop");
        stopped = true;
    }
    bool isStopped() const override { return stopped; }

    std::vector<std::string> calls;
    bool stopped = false;
};

class SourceHLSTest : public SourceSessionTest {
  protected:
    void SetUp() override {
        auto withHLS = std::make_shared<ServerConfig>();
        auto live = std::make_shared<MountConfig>();
        live->hlsEnabled = true;
        withHLS->mounts["/live"] = live;
        withHLS->mounts["/quiet"] = std::make_shared<MountConfig>();
        // A relay of another server's HLS makes no segments of its own, HLS on or not.
        auto hlsRelay = std::make_shared<MountConfig>();
        hlsRelay->hlsEnabled = true;
        hlsRelay->hlsRelay = true;
        withHLS->mounts["/edge"] = hlsRelay;
        config = withHLS;
        hlsStreaming = std::make_unique<StreamingServices>(config);
        hlsStreaming->setHLSStarter([this](const std::shared_ptr<HTTPSourceSession>& source) {
            if (onStart) {
                onStart();
            }
            started.push_back(source.get());
            outputs.push_back(std::make_shared<FakeHLSOutput>());
            return outputs.back();
        });
        SourceSessionTest::SetUp();
    }

    std::shared_ptr<HTTPSourceSession> make(const std::string& mount) {
        tls_socket_t socket(boost::asio::ip::tcp::socket(io), nullptr, false);
        return std::make_shared<HTTPSourceSession>(
            std::move(socket), SourceSessionSetup{server.get(),
                                                  hlsStreaming.get(),
                                                  mount,
                                                  "SOURCE " + mount + " HTTP/1.0",
                                                  {{"content-type", "audio/mpeg"}}});
    }

    // Runs what the closes posted, so that they let go of their sessions.
    void drain() {
        io.restart();
        io.poll();
    }

    static std::string resumed(const std::shared_ptr<HTTPSourceSession>& source) {
        return "resume " + std::to_string(reinterpret_cast<uintptr_t>(source.get()));
    }

    std::unique_ptr<StreamingServices> hlsStreaming;
    std::function<void()> onStart;  // called as each output starts
    std::vector<HTTPSourceSession*> started;
    std::vector<std::shared_ptr<FakeHLSOutput>> outputs;
};

TEST_F(SourceHLSTest, OneOutputPerMountFollowsItsSourcesAndStopsWithTheLast) {
    auto first = make("/live");
    first->startHLS();
    first->startHLS();  // running already
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_TRUE(first->hlsAvailable());
    EXPECT_EQ(first->hlsOutput(), outputs[0]);

    // A take-over hands the same output on; the departing source no longer touches it, but
    // still shows it to the playlist requests that found it, as the successor does from
    // before its hand-over.
    auto second = make("/live");
    second->showHLSOutputOf(*first);
    EXPECT_EQ(second->hlsOutput(), outputs[0]);
    EXPECT_FALSE(second->hlsAvailable());  // not its own yet
    first->handOverTo(second);
    second->startHLS();
    EXPECT_EQ(outputs.size(), 1u);
    EXPECT_EQ(second->hlsOutput(), outputs[0]);
    EXPECT_TRUE(second->hlsAvailable());
    EXPECT_EQ(first->hlsOutput(), outputs[0]);
    EXPECT_FALSE(first->hlsAvailable());
    first->disconnect(true);
    drain();
    first.reset();
    EXPECT_EQ(outputs[0]->calls, std::vector<std::string>{resumed(second)});

    // The source leaves: the output waits; it stops only with the source holding it.
    second->disconnect(true);
    drain();
    EXPECT_EQ(outputs[0]->calls.back(), "pause");
    EXPECT_FALSE(outputs[0]->stopped);
    second.reset();
    EXPECT_EQ(outputs[0]->calls.back(), "stop");

    // A stopped output (a refused stream) is replaced by the next start.
    auto third = make("/live");
    third->startHLS();
    outputs[1]->stopped = true;
    EXPECT_FALSE(third->hlsAvailable());
    third->startHLS();
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(third->hlsOutput(), outputs[2]);
}

TEST_F(SourceHLSTest, TheOutputRunsBeforeTheEncoderIsAnswered) {
    // An encoder's client that asks for the playlist as soon as it is answered finds it.
    namespace ip = boost::asio::ip;
    ip::tcp::acceptor acceptor(io, {ip::make_address("127.0.0.1"), 0});
    ip::tcp::socket encoder(io);
    encoder.connect(acceptor.local_endpoint());
    auto source =
        std::make_shared<HTTPSourceSession>(tls_socket_t(acceptor.accept(), nullptr, false),
                                            SourceSessionSetup{server.get(),
                                                               hlsStreaming.get(),
                                                               "/live",
                                                               "PUT /live HTTP/1.0",
                                                               {{"content-type", "audio/mpeg"}}});
    size_t answeredAtStart = 0;
    onStart = [&] { answeredAtStart = encoder.available(); };
    // On the session's strand, as a request starts it: the answer is written at once.
    boost::asio::post(server->getStrand(), [source] { source->start(); });
    drain();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(answeredAtStart, 0u);
    std::string answer(encoder.available(), '\0');
    encoder.read_some(boost::asio::buffer(answer));
    EXPECT_EQ(answer, "HTTP/1.0 200 OK\r\n\r\n");
    source->close();
    drain();
}

TEST_F(SourceHLSTest, MountsWithoutHLSGetNoOutput) {
    for (const char* mount : {"/quiet", "/unknown", "/edge"}) {
        auto source = make(mount);
        source->startHLS();
        EXPECT_EQ(source->hlsOutput(), nullptr) << mount;
        EXPECT_FALSE(source->hlsAvailable());
    }
    EXPECT_TRUE(started.empty());
}

}  // namespace
