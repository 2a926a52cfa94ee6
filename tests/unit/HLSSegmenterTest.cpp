#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "EncodedAudio.h"
#include "LogCapture.h"
#include "TempDirectory.h"
#include "audio/AudioFormat.h"
#include "audio/FrameSyncRule.h"
#include "audio/StreamAudioBuffer.h"
#include "foundation/AsyncFile.h"
#include "hls/HLSPlaylist.h"
#include "hls/HLSSegmentFiles.h"
#include "hls/HLSSegmenter.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kRingBytes = 128000;
constexpr size_t kChunk = 4096;
constexpr size_t kHeaderBytesWithoutTitle = 73 + 22;

// What a source session would hand the segmenter.
class FakeInput : public HLSStreamInput {
  public:
    FakeInput(std::shared_ptr<StreamAudioBuffer> ring, std::optional<std::string> contentType)
        : ring_(std::move(ring)), contentType_(std::move(contentType)) {}

    std::shared_ptr<StreamAudioBuffer> audioBuffer() const override { return ring_; }
    std::optional<std::string> contentType() const override { return contentType_; }
    std::string title() const override {
        std::lock_guard lock(mutex_);
        return title_;
    }
    int32_t bitrate() const override { return bitrate_; }
    int32_t inputSamplerate() const override { return 44100; }

    void setTitle(const std::string& title) {
        std::lock_guard lock(mutex_);
        title_ = title;
    }
    std::atomic<int32_t> bitrate_{128};

  private:
    std::shared_ptr<StreamAudioBuffer> ring_;
    std::optional<std::string> contentType_;
    mutable std::mutex mutex_;
    std::string title_;
};

uint32_t syncsafe(const uint8_t* p) {
    return uint32_t{p[0]} << 21 | uint32_t{p[1]} << 14 | uint32_t{p[2]} << 7 | p[3];
}

// One segment file taken apart: its two tags and the audio after them.
struct SegmentFile {
    uint64_t sequence = 0;
    size_t size = 0;
    uint64_t timestamp = 0;
    std::string title;
    std::vector<uint8_t> audio;
};

SegmentFile parseSegment(const fs::path& path, uint64_t sequence) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    SegmentFile out;
    out.sequence = sequence;
    out.size = bytes.size();
    EXPECT_GE(bytes.size(), kHeaderBytesWithoutTitle) << path;
    if (bytes.size() < kHeaderBytesWithoutTitle) {
        return out;
    }
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "ID3");
    EXPECT_EQ(syncsafe(&bytes[6]), 63u);
    EXPECT_EQ(std::string(bytes.begin() + 10, bytes.begin() + 14), "PRIV");
    for (size_t i = 65; i < 73; ++i) {
        out.timestamp = out.timestamp << 8 | bytes[i];
    }
    const uint8_t* title = &bytes[73];
    EXPECT_EQ(std::string(title, title + 3), "ID3");
    EXPECT_EQ(std::string(title + 10, title + 14), "TIT2");
    const uint32_t tagSize = syncsafe(title + 6);
    EXPECT_EQ(title[20], 3);  // UTF-8
    out.title.assign(title + 21, title + 10 + tagSize - 1);
    out.audio.assign(bytes.begin() + 73 + 10 + tagSize, bytes.end());
    return out;
}

// Samples in a run of whole frames; fails when the bytes are not exactly whole frames.
uint64_t countFrames(const std::vector<uint8_t>& audio, AudioFormat format, size_t& frames) {
    const FrameSyncRule* rule = frameSyncRuleFor(format);
    uint64_t samples = 0;
    size_t pos = 0;
    frames = 0;
    while (pos < audio.size()) {
        FrameHeader header;
        const size_t count = std::min<size_t>(audio.size() - pos, rule->peekBytes);
        if (rule->check(&audio[pos], count, header) != FrameCheck::Frame) {
            ADD_FAILURE() << "no frame at " << pos;
            return samples;
        }
        samples += header.samples;
        pos += header.length;
        ++frames;
    }
    EXPECT_EQ(pos, audio.size()) << "the last frame is cut";
    return samples;
}

struct Stream {
    const char* name;
    std::string contentType;
    AudioFormat format;
    std::string encoder;  // command from {in} (WAV) to {out}
    std::string extension;
};

void PrintTo(const Stream& stream, std::ostream* os) {
    *os << stream.name;
}

class HLSSegmenterTest : public ::testing::TestWithParam<Stream> {
  protected:
    // A file task still on the pool holds work on the context: it goes before the context.
    ~HLSSegmenterTest() override { vemo::wait_file_pool_idle(); }

    void SetUp() override {
        webRoot_ = audio_.dir() / "www";
        fs::create_directories(webRoot_);
    }

    // Eight seconds of audio: enough for many small segments.
    static std::vector<uint8_t> encodeLong(EncodedAudio& audio, const std::string& encoder,
                                           const std::string& extension) {
        audio.encode("", "sox -R -n -r 44100 -c 2 -b 16 {out} synth 8 sine 440 sine 660 gain -3",
                     "long.wav");
        return audio.encode((audio.dir() / "long.wav").string(), encoder, "long." + extension);
    }

    std::shared_ptr<HLSSegmenter> make(const std::string& mount, HLSSettings settings,
                                       std::shared_ptr<FakeInput> input) {
        HLSSegmenterOptions options;
        options.mount = mount;
        options.webRoot = webRoot_;
        options.mountSettings = settings;
        options.retryInterval = 5ms;
        return std::make_shared<HLSSegmenter>(io_.get_executor(), options, std::move(input));
    }

    // Lets the segmenter work for a while (an io_context that ran out of work stops and must be
    // restarted, as when the segmenter waits for a resume).
    void work(std::chrono::milliseconds duration) {
        if (io_.stopped()) {
            io_.restart();
        }
        io_.run_for(duration);
    }

    // Writes bytes [from, to) of data into the ring a chunk at a time, letting the segmenter
    // work between chunks, and when given, waiting until keepingUp(bytes fed) holds (so that
    // a busy machine cannot make the writer lap the segmenter).
    void feed(StreamAudioBuffer& ring, const std::vector<uint8_t>& data, size_t from, size_t to,
              const std::function<bool(size_t)>& keepingUp = nullptr) {
        for (size_t pos = from; pos < to; pos += kChunk) {
            const size_t n = std::min(kChunk, to - pos);
            ring.write(data.data() + pos, n);
            work(10ms);
            if (keepingUp) {
                ASSERT_TRUE(waitFor([&] { return keepingUp(pos + n); }));
            }
        }
    }

    bool waitFor(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            work(20ms);
        }
        return true;
    }

    // The segment files of dir by sequence number.
    std::map<uint64_t, fs::path> segmentFiles(const fs::path& dir) const {
        std::map<uint64_t, fs::path> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            const std::string name = entry.path().filename().string();
            if (!isHLSSegmentName(name)) {
                continue;
            }
            const size_t second = name.find('_', 8);
            out[std::stoull(name.substr(second + 1))] = entry.path();
        }
        return out;
    }

    size_t bytesOnDisk(const fs::path& dir) const {
        size_t total = 0;
        for (const auto& [n, path] : segmentFiles(dir)) {
            std::error_code ec;
            total += fs::file_size(path, ec);
        }
        return total;
    }

    // Stops the segmenter and lets everything it started finish.
    void finish(HLSSegmenter& segmenter) {
        segmenter.stop();
        io_.restart();
        io_.run_for(10s);
        EXPECT_TRUE(io_.stopped()) << "the segmenter kept working after its stop";
        io_.restart();
    }

    EncodedAudio audio_;
    fs::path webRoot_;
    boost::asio::io_context io_;
};

// The segments, their tags stripped and joined, are one contiguous slice of the stream; each
// segment holds whole frames, starts where the previous one ended on the 90 kHz clock, carries
// the title current when it began, and ends with the frame that reached the target size. A
// take-over in the middle (pause, then resume with the successor) changes none of that.
TEST_P(HLSSegmenterTest, SegmentsJoinToTheStreamWithTimestampsAndTitles) {
    const Stream& stream = GetParam();
    const std::vector<uint8_t> data = encodeLong(audio_, stream.encoder, stream.extension);
    ASSERT_GT(data.size(), 60000u);
    auto ring = std::make_shared<StreamAudioBuffer>(kRingBytes);
    auto input = std::make_shared<FakeInput>(ring, stream.contentType);
    input->setTitle("Zorvik \xE2\x80\x93 First \xC3\xBC");
    const uint64_t segmentSize = 6000;
    auto segmenter = make("/live", {segmentSize, 100}, input);
    segmenter->start();
    EXPECT_EQ(static_cast<int32_t>(segmenter->syncType()), static_cast<int32_t>(stream.format));

    const fs::path dir = webRoot_ / "hls" / "live";
    const auto keepingUp = [&](size_t fed) { return bytesOnDisk(dir) + kRingBytes / 2 >= fed; };
    const size_t half = data.size() / 2;
    feed(*ring, data, 0, half, keepingUp);
    segmenter->pause();
    auto successor = std::make_shared<FakeInput>(ring, stream.contentType);
    successor->setTitle("Second");
    feed(*ring, data, half, half + 3 * kChunk);
    segmenter->resume(successor);
    feed(*ring, data, half + 3 * kChunk, data.size(), keepingUp);

    ASSERT_EQ(segmenter->segmentDirectory(), dir);
    // Everything but the last bytes the segmenter leaves in the ring reaches the files.
    ASSERT_TRUE(waitFor(
        [&] { return bytesOnDisk(dir) + HLSSegmenter::liveMargin(128) + 3000 >= data.size(); }));
    std::string playlist;
    const int target = segmenter->mediaPlaylist(playlist, {"h", 8000, false});
    finish(*segmenter);

    const auto files = segmentFiles(dir);
    ASSERT_GE(files.size(), 6u);
    std::vector<SegmentFile> segments;
    for (const auto& [n, path] : files) {
        segments.push_back(parseSegment(path, n));
        EXPECT_EQ(path.extension(), "." + stream.extension);
    }
    EXPECT_EQ(segments.front().sequence, 1u);
    EXPECT_EQ(segments.back().sequence, segments.size());

    std::vector<uint8_t> joined;
    uint64_t samples = 0;
    std::vector<double> durations;
    for (size_t i = 0; i < segments.size(); ++i) {
        const SegmentFile& s = segments[i];
        SCOPED_TRACE(s.sequence);
        EXPECT_EQ(s.timestamp, samples * 90000 / 44100);
        size_t frames = 0;
        const uint64_t segmentSamples = countFrames(s.audio, stream.format, frames);
        samples += segmentSamples;
        durations.push_back(static_cast<double>(segmentSamples) / 44100);
        if (i + 1 < segments.size()) {
            EXPECT_GE(s.size, segmentSize);
            EXPECT_LT(s.size, segmentSize + 2000);
        }
        joined.insert(joined.end(), s.audio.begin(), s.audio.end());
    }
    const auto at = std::search(data.begin(), data.end(), joined.begin(), joined.end());
    ASSERT_NE(at, data.end()) << "the segments are not one slice of the stream";
    EXPECT_LT(at - data.begin(), 2000);

    // Titles: the first one until the take-over, the successor's after it.
    EXPECT_EQ(segments.front().title, "Zorvik \xE2\x80\x93 First \xC3\xBC");
    EXPECT_EQ(segments.back().title, "Second");
    for (size_t i = 1; i < segments.size(); ++i) {
        if (segments[i - 1].title == "Second") {
            EXPECT_EQ(segments[i].title, "Second");
        }
        EXPECT_TRUE(segments[i].title == "Second" || segments[i].title == segments[0].title);
    }

    // The playlist (taken before the stop) lists every finished segment with its duration.
    std::vector<std::string> lines;
    for (size_t p = 0, e; p < playlist.size(); p = e + 1) {
        e = playlist.find('\n', p);
        lines.push_back(playlist.substr(p, e - p));
    }
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1], "#EXT-X-TARGETDURATION:" + std::to_string(target));
    EXPECT_EQ(lines[3], "#EXT-X-MEDIA-SEQUENCE:1");
    const size_t listed = (lines.size() - 4) / 2;
    EXPECT_GE(listed + 2, segments.size());
    for (size_t i = 0; i < listed; ++i) {
        const std::string& extinf = lines[4 + 2 * i];
        EXPECT_EQ(extinf.substr(0, 8), "#EXTINF:");
        const double shown = std::stod(extinf.substr(8, extinf.find(',') - 8));
        EXPECT_NEAR(shown, durations[i], 1e-4) << extinf;
        EXPECT_LE(std::lround(shown), target);
        EXPECT_EQ(lines[5 + 2 * i],
                  "http://h:8000/hls/live/" + files.at(i + 1).filename().string());
    }
}

// A source that leaves while a segment's file is still being opened leaves nobody to name the
// segment's title and clock: its header waits for the successor and carries the successor's.
TEST_P(HLSSegmenterTest, ASegmentOpenedWithoutASourceTakesTheSuccessorsHeader) {
    const Stream& stream = GetParam();
    const std::vector<uint8_t> data = encodeLong(audio_, stream.encoder, stream.extension);
    auto ring = std::make_shared<StreamAudioBuffer>(kRingBytes);
    auto input = std::make_shared<FakeInput>(ring, stream.contentType);
    input->setTitle("First");
    auto segmenter = make("/p", {6000, 100}, input);
    // Both on this thread before the loop runs: the first file is opened with no source.
    segmenter->start();
    segmenter->pause();
    const fs::path dir = webRoot_ / "hls" / "p";
    ASSERT_TRUE(waitFor([&] { return segmentFiles(dir).size() == 1; }));
    work(50ms);
    auto successor = std::make_shared<FakeInput>(ring, stream.contentType);
    successor->setTitle("Second");
    segmenter->resume(successor);
    feed(*ring, data, 0, 30000);
    ASSERT_TRUE(waitFor([&] { return segmentFiles(dir).size() >= 3; }));
    finish(*segmenter);

    const auto files = segmentFiles(dir);
    uint64_t samples = 0;
    for (const auto& [n, path] : files) {
        const SegmentFile segment = parseSegment(path, n);
        SCOPED_TRACE(n);
        EXPECT_EQ(segment.title, "Second");
        EXPECT_EQ(segment.timestamp, samples * 90000 / 44100);
        size_t frames = 0;
        samples += countFrames(segment.audio, stream.format, frames);
    }
}

// With two segments listed, the newest 2 + 5 finished files stay on disk besides the one being
// written, and the playlist names the newest two.
TEST_P(HLSSegmenterTest, RotationKeepsTheConfiguredFiles) {
    const Stream& stream = GetParam();
    const std::vector<uint8_t> data = encodeLong(audio_, stream.encoder, stream.extension);
    auto ring = std::make_shared<StreamAudioBuffer>(kRingBytes);
    auto input = std::make_shared<FakeInput>(ring, stream.contentType);
    auto segmenter = make("/r", {2048, 2}, input);
    segmenter->start();
    feed(*ring, data, 0, data.size());
    const fs::path dir = webRoot_ / "hls" / "r";
    const uint64_t expected = (data.size() - HLSSegmenter::liveMargin(128) - 3000) / 4000;
    ASSERT_TRUE(waitFor([&] {
        const auto files = segmentFiles(dir);
        return !files.empty() && files.rbegin()->first >= expected;
    }));
    std::string playlist;
    segmenter->mediaPlaylist(playlist, {"h", 80, false});
    finish(*segmenter);

    const auto files = segmentFiles(dir);
    EXPECT_LE(files.size(), 2u + HLSSegmenter::kExtraSegmentsKept + 1);
    EXPECT_GT(files.begin()->first, 1u);
    // The playlist names the two newest finished segments; both are still on disk (the loop
    // may have begun another segment since it was taken).
    const size_t at = playlist.find("#EXT-X-MEDIA-SEQUENCE:");
    ASSERT_NE(at, std::string::npos);
    const uint64_t first = std::stoull(playlist.substr(at + 22));
    EXPECT_GE(files.rbegin()->first, first + 1);
    EXPECT_EQ(std::count(playlist.begin(), playlist.end(), '\n'), 4 + 2 * 2) << playlist;
    for (uint64_t n : {first, first + 1}) {
        ASSERT_TRUE(files.count(n)) << n;
        EXPECT_NE(playlist.find("http://h/hls/r/" + files.at(n).filename().string() + "\n"),
                  std::string::npos);
    }
}

// A segment whose header could not be written is never listed; the write loop stops on the
// failed file, and a resume goes on in a new one.
TEST_P(HLSSegmenterTest, ASegmentWithoutItsHeaderIsNotListed) {
    LogCapture log;
    const Stream& stream = GetParam();
    const std::vector<uint8_t> data = encodeLong(audio_, stream.encoder, stream.extension);
    auto ring = std::make_shared<StreamAudioBuffer>(kRingBytes);
    auto input = std::make_shared<FakeInput>(ring, stream.contentType);
    auto segmenter = make("/h", {4096, 100}, input);
    const fs::path dir = webRoot_ / "hls" / "h";

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = 50;  // less than the header
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    segmenter->start();
    feed(*ring, data, 0, 30000);
    const bool idle = waitFor([&] {
        for (const std::string& line : log.lines()) {
            if (line.starts_with("[error] Overlapped write to HLS file failed.")) {
                return true;
            }
        }
        return false;
    });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    ASSERT_TRUE(idle);
    bool headerFailed = false;
    for (const std::string& line : log.lines()) {
        headerFailed |= line.starts_with("[error] Overlapped write to HLS segment failed. ");
    }
    EXPECT_TRUE(headerFailed);

    segmenter->resume(input);
    feed(*ring, data, 30000, data.size());
    ASSERT_TRUE(waitFor([&] { return segmentFiles(dir).size() >= 4; }));
    std::string playlist;
    segmenter->mediaPlaylist(playlist, {"h", 80, false});
    finish(*segmenter);

    // The failed file gave up its number: the first listed segment is number 1 again, a new
    // file that starts with its header.
    EXPECT_NE(playlist.find("#EXT-X-MEDIA-SEQUENCE:1\n"), std::string::npos) << playlist;
    const auto files = segmentFiles(dir);
    ASSERT_TRUE(files.count(1));
    EXPECT_GT(parseSegment(files.at(1), 1).audio.size(), 0u);
    // Stream time runs on over the audio lost with the failed file.
    uint64_t previous = 0;
    for (const auto& [n, path] : files) {
        const uint64_t timestamp = parseSegment(path, n).timestamp;
        EXPECT_GT(timestamp, previous);
        previous = timestamp;
    }
}

// The loop stays about one frame behind the live edge: once the source stops writing, all
// but the last frame or so of what it wrote is in the files. (A stream of a few kbit/s would
// otherwise wait seconds for each segment, and the end of a stream would never reach them.)
TEST_P(HLSSegmenterTest, TheLoopFollowsTheLiveEdgeWithinAFrame) {
    const Stream& stream = GetParam();
    const std::vector<uint8_t> data = encodeLong(audio_, stream.encoder, stream.extension);
    auto ring = std::make_shared<StreamAudioBuffer>(kRingBytes);
    auto input = std::make_shared<FakeInput>(ring, stream.contentType);
    auto segmenter = make("/edge", {6000, 100}, input);
    segmenter->start();
    const size_t fed = 40000;
    feed(*ring, data, 0, fed);
    const fs::path dir = webRoot_ / "hls" / "edge";
    // Headers included: each file's 95 bytes only make it easier.
    const uint64_t margin = HLSSegmenter::liveMargin(input->bitrate_);
    const bool caughtUp = waitFor([&] { return bytesOnDisk(dir) + 2 * margin >= fed; });
    finish(*segmenter);
    EXPECT_TRUE(caughtUp) << bytesOnDisk(dir) << " bytes on disk of " << fed << " fed";
}

// A write that fails (a full disk) costs neither a number nor time that is not there: the
// segment cut short by it is listed with the duration of the whole frames in its file (the
// head of a frame after them is cut off), one whose header failed is not listed, and the
// listed segments are numbered on without a gap.
TEST_P(HLSSegmenterTest, FailedWritesLeaveNoGapsAndNoPhantomTime) {
    LogCapture log;
    const Stream& stream = GetParam();
    const std::vector<uint8_t> data = encodeLong(audio_, stream.encoder, stream.extension);
    auto ring = std::make_shared<StreamAudioBuffer>(kRingBytes);
    auto input = std::make_shared<FakeInput>(ring, stream.contentType);
    auto segmenter = make("/full", {4096, 100}, input);
    const fs::path dir = webRoot_ / "hls" / "full";

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    const auto limitFiles = [&](rlim_t bytes) {
        rlimit limited = saved;
        limited.rlim_cur = bytes;
        return ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    };
    const auto failedAudioWrites = [&] {
        size_t count = 0;
        for (const std::string& line : log.lines()) {
            count += line.starts_with("[error] Overlapped write to HLS file failed.") ? 1 : 0;
        }
        return count;
    };
    // The disk fills up in the middle of segment 1's audio.
    const rlim_t firstLimit = 2500;
    bool ok = limitFiles(firstLimit);
    segmenter->start();
    feed(*ring, data, 0, 24000);
    ok = ok && waitFor([&] { return failedAudioWrites() >= 1; });
    // Then even the next segment's header does not fit.
    ok = ok && limitFiles(50);
    segmenter->resume(input);
    feed(*ring, data, 24000, 40000);
    ok = ok && waitFor([&] { return failedAudioWrites() >= 2; });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    ASSERT_TRUE(ok);

    // Room again.
    segmenter->resume(input);
    feed(*ring, data, 40000, data.size());
    ASSERT_TRUE(waitFor([&] { return segmentFiles(dir).size() >= 6; }));
    std::string playlist;
    segmenter->mediaPlaylist(playlist, {"h", 80, false});
    finish(*segmenter);

    EXPECT_NE(playlist.find("#EXT-X-MEDIA-SEQUENCE:1\n"), std::string::npos) << playlist;
    const auto files = segmentFiles(dir);
    uint64_t expected = 1;
    for (size_t p = playlist.find("#EXTINF:"); p != std::string::npos;
         p = playlist.find("#EXTINF:", p + 1), ++expected) {
        const double listed = std::stod(playlist.substr(p + 8));
        const size_t url = playlist.find('\n', p) + 1;
        const std::string line = playlist.substr(url, playlist.find('\n', url) - url);
        const std::string name = line.substr(line.rfind('/') + 1);
        const uint64_t number = std::stoull(name.substr(name.rfind('_') + 1));
        SCOPED_TRACE(name);
        EXPECT_EQ(number, expected) << playlist;
        ASSERT_TRUE(files.count(number));
        const SegmentFile segment = parseSegment(files.at(number), number);
        size_t frames = 0;
        const uint64_t samples = countFrames(segment.audio, stream.format, frames);
        EXPECT_GT(frames, 0u);
        EXPECT_NEAR(listed, static_cast<double>(samples) / 44100, 1e-4);
        if (number == 1) {
            // The segment the full disk cut short is listed, with what its file holds.
            EXPECT_LE(segment.size, firstLimit);
        }
    }
    EXPECT_GE(expected, 4u) << playlist;
}

const Stream kStreams[] = {
    {"MP3", "audio/mpeg", AudioFormat::MPEG, "lame --quiet -b 128 {in} {out}", "mp3"},
    {"AAC", "audio/aac", AudioFormat::AAC,
     "ffmpeg -nostdin -v error -y -i {in} -c:a aac -b:a 96k -f adts {out}", "aac"},
};

INSTANTIATE_TEST_SUITE_P(Formats, HLSSegmenterTest, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

class HLSSegmenterSafetyTest : public ::testing::Test {
  protected:
    ~HLSSegmenterSafetyTest() override { vemo::wait_file_pool_idle(); }

    void SetUp() override { fs::create_directories(webRoot_ / "hls" / "live"); }

    std::shared_ptr<HLSSegmenter> make(const std::string& mount,
                                       std::optional<std::string> contentType = "audio/mpeg") {
        auto input = std::make_shared<FakeInput>(std::make_shared<StreamAudioBuffer>(kRingBytes),
                                                 std::move(contentType));
        HLSSegmenterOptions options;
        options.mount = mount;
        options.webRoot = webRoot_;
        options.retryInterval = 5ms;
        return std::make_shared<HLSSegmenter>(io_.get_executor(), options, input);
    }

    void runAll() {
        io_.restart();
        io_.run_for(10s);
        EXPECT_TRUE(io_.stopped());
    }

    static void plant(const fs::path& path) { std::ofstream(path) << "x"; }

    TempDirectory temp_{"zorvik-hls"};
    const fs::path base_ = temp_.path();
    const fs::path webRoot_ = base_ / "www";
    boost::asio::io_context io_;
};

// A mount name that would reach outside the web root's hls folder gives no directory: the
// segmenter refuses to start and deletes nothing, wherever the name points.
TEST_F(HLSSegmenterSafetyTest, AHostileMountNameRemovesNothing) {
    LogCapture log;
    const std::vector<fs::path> planted = {
        base_ / "segment_1_1.mp3",
        webRoot_ / "segment_1_1.mp3",
        webRoot_ / "hls" / "segment_1_1.mp3",
        webRoot_ / "hls" / "live" / "segment_1_1.mp3",
    };
    for (const fs::path& p : planted) {
        plant(p);
    }
    for (const std::string mount : {"/..", "/../..", "/../../..", "/live/..", "/live/../..",
                                    "/./live", "/", "", "live", "/live\n", "/li ve"}) {
        SCOPED_TRACE(mount);
        auto segmenter = make(mount);
        EXPECT_TRUE(segmenter->segmentDirectory().empty());
        segmenter->start();
        EXPECT_TRUE(segmenter->isStopped());
        runAll();
    }
    for (const fs::path& p : planted) {
        EXPECT_TRUE(fs::exists(p)) << p;
    }
    EXPECT_TRUE(
        log.contains("[warning] /..: Mount name not usable as an HLS directory. Stopping "
                     "segmentation."));
    EXPECT_TRUE(
        log.contains("[warning] /live\\x0a: Mount name not usable as an HLS directory. Stopping "
                     "segmentation."));
}

// A new segmenter clears its directory of old segments only: other files and directories
// there stay, also when named like segments.
TEST_F(HLSSegmenterSafetyTest, OnlySegmentFilesAreCleared) {
    const fs::path dir = webRoot_ / "hls" / "live";
    plant(dir / "segment_9_9.mp3");
    plant(dir / "segment_9_10.aac");
    plant(dir / "keep.txt");
    plant(dir / "segment_9_9.mp3.part");
    fs::create_directories(dir / "segment_1_2.aac");
    fs::create_directories(dir / "sub");
    plant(dir / "sub" / "segment_9_9.mp3");
    auto segmenter = make("/live");
    segmenter->start();
    io_.run_for(200ms);
    segmenter->stop();
    runAll();
    EXPECT_FALSE(fs::exists(dir / "segment_9_9.mp3"));
    EXPECT_FALSE(fs::exists(dir / "segment_9_10.aac"));
    for (const char* kept :
         {"keep.txt", "segment_9_9.mp3.part", "segment_1_2.aac", "sub/segment_9_9.mp3"}) {
        EXPECT_TRUE(fs::exists(dir / kept)) << kept;
    }
}

// Streams that cannot be segmented stop the segmenter at once, with the reason.
TEST_F(HLSSegmenterSafetyTest, UnsupportedStreamsStop) {
    const std::string refused =
        "[warning] /live: HLS not supported for this audio format. Stopping segmentation.";
    struct Case {
        std::optional<std::string> contentType;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {refused, "[info] /live: Stopping HLS segmentation."}},
        {"application/ogg",
         {"[warning] /live: Ogg not supported for HLS.", refused,
          "[info] /live: Stopping HLS segmentation."}},
        {"audio/MPEG",
         {"[warning] /live: Unsupported codec for HLS: audio/MPEG", refused,
          "[info] /live: Stopping HLS segmentation."}},
    };
    for (const Case& c : cases) {
        LogCapture log;
        auto segmenter = make("/live", c.contentType);
        segmenter->start();
        EXPECT_TRUE(segmenter->isStopped());
        EXPECT_EQ(log.lines(), c.lines);
        runAll();
    }
}

// A stop at any point of the start-up, also while the first header is being written, is
// final: nothing is written afterwards and the segmenter lets its io_context run out of work.
TEST_F(HLSSegmenterSafetyTest, AStopDuringStartUpIsNeverUndone) {
    for (int steps = 0; steps < 6; ++steps) {
        SCOPED_TRACE(steps);
        auto segmenter = make("/live");
        segmenter->start();
        io_.restart();
        for (int i = 0; i < steps; ++i) {
            io_.run_one_for(2s);
        }
        segmenter->stop();
        runAll();
        EXPECT_TRUE(segmenter->isStopped());
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(webRoot_ / "hls" / "live", ec)) {
            EXPECT_LE(entry.file_size(), kHeaderBytesWithoutTitle);
        }
    }
}

}  // namespace
