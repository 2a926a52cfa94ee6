#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "FrontendTestSupport.h"
#include "PeerProcess.h"
#include "audio/MetadataEvent.h"
#include "foundation/MountConfig.h"
#include "foundation/ServerConfig.h"
#include "frontend/HTTPStreamingServer.h"
#include "streaming/HTTPSourceSession.h"
#include "streaming/StreamingHandlers.h"
#include "streaming/StreamingServices.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Event streams of these tests go idle after 5 s, long after a test's next step even on a
// loaded machine running a sanitizer build; set before the first use.
constexpr std::chrono::milliseconds kSseIdle(5000);
static const bool kShortSseIdle = [] {
    setenv("ZORVIK_SSE_IDLE_TIMEOUT_MS", std::to_string(kSseIdle.count()).c_str(), 1);
    return true;
}();

namespace {

// Undoes form encoding ("+" and %XX) except for encoded separators.
std::string formDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size()) {
            char c = static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            if (c == '&' || c == '=' || c == '%') {
                out += text.substr(i, 3);
            } else {
                out.push_back(c);
            }
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The events after the response head, each "data: <json>id: <n>" (blank line removed);
// fails the test when one is malformed. The last one may be incomplete and is left out.
std::vector<std::string> parseEvents(const std::string& stream) {
    std::vector<std::string> titles;
    size_t pos = stream.find("\r\n\r\n");
    if (pos == std::string::npos) {
        return titles;
    }
    pos += 4;
    static const std::regex event("data: (\\{.*\\}\n)id: ([0-9]+)\n");
    while (true) {
        size_t end = stream.find("\n\n", pos);
        if (end == std::string::npos) {
            break;
        }
        std::string text = stream.substr(pos, end + 1 - pos);
        std::smatch m;
        EXPECT_TRUE(std::regex_match(text, m, event)) << text;
        if (m.size() == 3) {
            EXPECT_EQ(m[2].str(), std::to_string(fnv1a64(m[1].str())));
            titles.push_back(nlohmann::json::parse(m[1].str()).at("metadata").get<std::string>());
        }
        pos = end + 2;
    }
    return titles;
}

class SourceTitleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        (void)kShortSseIdle;
        config_->mounts["/live"] = std::make_shared<MountConfig>();
        config_->defaultMidrollTitle = "Advertisement";
        auto handlers = std::make_shared<RequestHandlerTable>();
        registerStreamingHandlers(*handlers, streaming_);
        server_ = std::make_shared<HTTPStreamingServer>(
            io_, ListenSocketConfig("127.0.0.1", 0, false), config_, handlers);
        port_ = server_->localEndpoint().port();
        server_->startAccept();
        work_.emplace(io_.get_executor());
        thread_ = std::thread([this] { io_.run(); });
    }

    void TearDown() override {
        // Sources and their event streams hold each other until the source disconnects:
        // every source goes the way a departing one does, and nothing may keep it.
        for (const auto& made : made_) {
            if (auto source = made.lock()) {
                source->disconnectAsync(true);
            }
        }
        EXPECT_TRUE(allReleased(30s)) << "a source outlived its disconnect";
        work_.reset();
        io_.stop();
        thread_.join();
    }

    // Waits until no source made by the test is held by anything any more.
    bool allReleased(std::chrono::steady_clock::duration patience) {
        auto until = std::chrono::steady_clock::now() + patience;
        auto released = [this] {
            for (const auto& made : made_) {
                if (!made.expired()) {
                    return false;
                }
            }
            return true;
        };
        while (!released() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        return released();
    }

    // A source session on one end of a loopback connection (not started: no audio needed).
    std::shared_ptr<HTTPSourceSession> makeSource(const std::string& mount,
                                                  HeaderMap headers = {}) {
        tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        encoders_.emplace_back(io_);
        encoders_.back().connect(acceptor.local_endpoint());
        tcp::socket side = acceptor.accept();
        auto source = std::make_shared<HTTPSourceSession>(
            tls_socket_t(std::move(side), nullptr, false),
            SourceSessionSetup{server_.get(), &streaming_, mount, "PUT " + mount + " HTTP/1.1",
                               std::move(headers)});
        sources_.set(mount, source);
        made_.push_back(source);
        return source;
    }

    std::unique_ptr<RawClient> subscribe(const std::string& mount, bool eventStream = true) {
        auto client = std::make_unique<RawClient>(port_);
        client->send("GET " + mount + "/metadata HTTP/1.1\r\nHost: x\r\n" +
                     (eventStream ? "Accept: text/event-stream\r\n" : "") + "\r\n");
        return client;
    }

    // Waits until the stream holds `count` complete events.
    static std::vector<std::string> readEvents(RawClient& client, size_t count) {
        client.readUntil([count](const std::string& s) {
            size_t head = s.find("\r\n\r\n");
            if (head == std::string::npos) {
                return false;
            }
            size_t n = 0;
            for (size_t p = s.find("\n\n", head + 4); p != std::string::npos;
                 p = s.find("\n\n", p + 2)) {
                ++n;
            }
            return n >= count;
        });
        return parseEvents(client.received());
    }

    asio::io_context io_;
    // Filled by SetUp and the tests before their sessions read it.
    std::shared_ptr<ServerConfig> config_ = std::make_shared<ServerConfig>();
    StreamingServices streaming_{config_};
    SourceSessionMap& sources_ = streaming_.sources();
    std::shared_ptr<HTTPStreamingServer> server_;
    uint16_t port_ = 0;
    std::vector<tcp::socket> encoders_;
    std::vector<std::weak_ptr<HTTPSourceSession>> made_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
};

}  // namespace

TEST_F(SourceTitleTest, StreamStartsWithCurrentTitleAndFollowsChanges) {
    auto source = makeSource("/live");
    source->setTitle("First");
    auto client = subscribe("/live");
    auto events = readEvents(*client, 1);
    ASSERT_EQ(events, std::vector<std::string>{"First"});
    std::string head = client->received().substr(0, client->received().find("\r\n\r\n") + 4);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream; charset=UTF-8\r\n"), std::string::npos);
    EXPECT_EQ(head.find("Content-Length"), std::string::npos);

    source->setTitle("Second");
    EXPECT_EQ(readEvents(*client, 2), (std::vector<std::string>{"First", "Second"}));
    source->setTitle("Second");  // the same title again: no event, no history entry
    source->setTitle("");
    events = readEvents(*client, 3);
    EXPECT_EQ(events, (std::vector<std::string>{"First", "Second", ""})) << client->received();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(parseEvents(client->received()).size(), 3u);

    auto history = source->titleHistory().entries();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].title, "");
    EXPECT_EQ(history[1].title, "Second");
    EXPECT_EQ(history[2].title, "First");
}

TEST_F(SourceTitleTest, RapidChangesEndWithTheLastTitleAndTwoSubscribersAgree) {
    auto source = makeSource("/live");
    auto first = subscribe("/live");
    auto second = subscribe("/live");
    readEvents(*first, 1);
    readEvents(*second, 1);
    std::vector<std::thread> writers;
    // Updates arrive on several threads at once, as they do from different connections.
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&source, w] {
            for (int i = 0; i < 25; ++i) {
                source->setTitle("writer " + std::to_string(w) + " title " + std::to_string(i));
            }
        });
    }
    for (auto& t : writers) {
        t.join();
    }
    source->setTitle("the very last title");
    for (auto* client : {first.get(), second.get()}) {
        client->readUntil([](const std::string& s) {
            return s.find("the very last title\"}\nid: ") != std::string::npos && s.size() > 2 &&
                   s.compare(s.size() - 2, 2, "\n\n") == 0;
        });
        auto events = parseEvents(client->received());
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), "the very last title");
        EXPECT_LE(events.size(), 52u);
    }
    // Equal titles give byte-equal events on every subscriber.
    EXPECT_NE(first->received().find(metadataEventText("the very last title")), std::string::npos);
    EXPECT_NE(second->received().find(metadataEventText("the very last title")), std::string::npos);
    EXPECT_EQ(source->titleHistory().size(), TitleHistory::kMaxEntries);
}

TEST_F(SourceTitleTest, IdleStreamClosesAfterItsDeadlineAndAnEventMovesIt) {
    constexpr auto idle = 4s;
    setSseIdleTimeout(idle);
    auto source = makeSource("/live");
    auto client = subscribe("/live");
    readEvents(*client, 1);
    // Half the idle time passes before the next event: a deadline that the event did not move
    // would close the stream half the idle time after it, the moved one no sooner than the
    // whole idle time (a loaded machine only makes the close later).
    std::this_thread::sleep_for(idle / 2);
    const auto moved = std::chrono::steady_clock::now();
    source->setTitle("keeps it open");
    readEvents(*client, 2);
    EXPECT_FALSE(client->closedByPeer());
    client->readAll(30s);
    const auto closedAfter = std::chrono::steady_clock::now() - moved;
    setSseIdleTimeout(kSseIdle);
    EXPECT_TRUE(client->closedByPeer());
    EXPECT_GE(closedAfter, idle);
    EXPECT_EQ(parseEvents(client->received()).size(), 2u);
}

TEST_F(SourceTitleTest, SourceDisconnectClosesEveryStreamOfTheMount) {
    // Streams that would not go idle for a long while: only the disconnect can close them.
    setSseIdleTimeout(60s);
    auto source = makeSource("/live");
    auto one = subscribe("/live");
    auto two = subscribe("/live");
    readEvents(*one, 1);
    readEvents(*two, 1);
    source->disconnectAsync(true);
    one->readAll(20s);
    two->readAll(20s);
    setSseIdleTimeout(kSseIdle);
    EXPECT_TRUE(one->closedByPeer());
    EXPECT_TRUE(two->closedByPeer());
    // A title change after the source left reaches nobody and does not fail.
    source->setTitle("after");
}

TEST_F(SourceTitleTest, WithoutEventStreamAcceptOneJsonReplyThenClose) {
    auto source = makeSource("/live");
    source->setTitle("Only \"once\"");
    auto client = subscribe("/live", false);
    std::string reply = client->readAll(30s);
    EXPECT_TRUE(client->closedByPeer());
    std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, metadataJson("Only \"once\""));
    EXPECT_NE(reply.find("Content-Type: application/json; charset=UTF-8\r\n"), std::string::npos);
    EXPECT_NE(reply.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);
}

TEST_F(SourceTitleTest, MountWithoutSourceAnswers404) {
    auto client = subscribe("/nothing");
    std::string reply = client->readAll(30s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << reply;
}

TEST_F(SourceTitleTest, MarkerShowsDefaultTitleAndTheBreakEndsWithoutAnAdList) {
    auto source = makeSource("/live");
    source->setTitle("Song A");
    auto client = subscribe("/live");
    readEvents(*client, 1);

    // No webhook configured: warned about, the break runs all the same and ends on time. It
    // lasts long enough to be seen running from this thread on a loaded machine.
    source->setTitle("Break VMAD2000");
    EXPECT_TRUE(source->adBreakActive());
    EXPECT_EQ(source->adDuration(), 2000u);
    EXPECT_EQ(*source->titleSnapshot(), "Advertisement");
    auto events = readEvents(*client, 2);
    EXPECT_EQ(events.back(), "Advertisement");
    auto history = source->titleHistory().entries();
    EXPECT_EQ(history.front().title, "Break VMAD2000");

    // The same marker title again is announced again (the stored title differs).
    source->setTitle("Break VMAD2000");
    events = readEvents(*client, 3);
    EXPECT_EQ(events.size(), 3u);
    EXPECT_EQ(source->titleHistory().size(), 3u);

    auto until = std::chrono::steady_clock::now() + 30s;
    while (source->adBreakActive() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(source->adBreakActive());
    AdMarker marker = source->adMarker();
    EXPECT_GT(marker.time, 0);
    EXPECT_EQ(marker.durationMs, 0u);

    // Digits missing, or a number beyond 32 bits: an ordinary title.
    source->setTitle("VMADx");
    EXPECT_EQ(*source->titleSnapshot(), "VMADx");
    source->setTitle("VMAD4294967296");
    EXPECT_EQ(*source->titleSnapshot(), "VMAD4294967296");
    EXPECT_FALSE(source->adBreakActive());
}

TEST_F(SourceTitleTest, DepartedSourceIsNotKeptByItsAdBreak) {
    // A break of about 46 days: its timer must not keep a source that has left.
    auto source = makeSource("/live");
    source->setTitle("Long break VMAD4000000000");
    ASSERT_EQ(source->adDuration(), 4000000000u);
    auto until = std::chrono::steady_clock::now() + 30s;
    while (source.use_count() < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);  // until the timer's wait holds it
    }
    source->disconnectAsync(true);
    source.reset();
    EXPECT_TRUE(allReleased(30s));
}

TEST_F(SourceTitleTest, MarkerOnUnconfiguredMountIsAPlainTitle) {
    auto source = makeSource("/other");
    source->setTitle("Show VMAD1000");
    EXPECT_EQ(*source->titleSnapshot(), "Show VMAD1000");
    EXPECT_FALSE(source->adBreakActive());
}

TEST_F(SourceTitleTest, MarkerSendsTheMidrollForm) {
    testpeers::TempDir dir;
    std::string record = (dir.path() / "requests.jsonl").string();
    testpeers::PeerProcess peer;
    peer.start({"/usr/bin/python3", std::string(ZORVIK_SOURCE_DIR) + "/tests/peers/http_peer.py",
                "--record", record});
    std::string line = peer.readLine();
    ASSERT_EQ(line.rfind("PORT ", 0), 0u);
    auto config = std::make_shared<MountConfig>();
    config->midrollWebhookUrl = "http://127.0.0.1:" + line.substr(5) + "/ok/midroll";
    // Before the source reads the configuration.
    config_->mounts["/live"] = config;

    auto source = makeSource("/live", {{"content-type", "audio/mpeg"}, {"ice-channels", "2"}});
    source->setTitle("Previous song");
    source->setTitle("Now an ad VMAD30000");

    std::string body;
    auto until = std::chrono::steady_clock::now() + 30s;
    while (body.empty() && std::chrono::steady_clock::now() < until) {
        std::ifstream in(record);
        for (std::string text; std::getline(in, text);) {
            auto r = nlohmann::json::parse(text);
            EXPECT_EQ(r["method"], "POST");
            EXPECT_EQ(r["target"], "/ok/midroll");
            body = r["body"].get<std::string>();
        }
        std::this_thread::sleep_for(20ms);
    }
    const auto& encoder = encoders_.back();
    std::string expected =
        "action=midroll_req&content-type=audio/mpeg&duration_msec=30000"
        "&ice-channels=2&ip=127.0.0.1&mount=/live&port=" +
        std::to_string(encoder.remote_endpoint().port()) + "&server=127.0.0.1&song=Previous song";
    EXPECT_EQ(formDecode(body), expected);
    EXPECT_EQ(*source->titleSnapshot(), "Advertisement");
}
