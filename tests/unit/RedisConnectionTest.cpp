/*
 * Drives RedisConnection against hand-written peers. Each test opens a loopback acceptor, serves
 * it from a std::thread with blocking reads and writes, and runs the client on its own io_context
 * through runUntil. Journal records, in arrival order, what the connect, disconnect and reply
 * handlers saw, so tests can compare whole event sequences. The peers send replies that are split,
 * unrequested, late, missing or oversized. The tests check that waiting handlers fail, that losses
 * report timed_out or protocol_error, that the pending queue stays bounded and that the connection
 * comes back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "RunUntil.h"
#include "stats/RedisConnection.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testpeers::runUntil;

// What the handlers saw, in the order they saw it.
struct Journal {
    // Only the test thread that runs the client context reads or writes this; the peer threads
    // never touch it.
    std::vector<std::string> events;

    RedisConnection::reply_handler_t replies(const std::string& name) {
        // Each reply becomes "name value": integers are printed, nil shows as "nil", any other
        // kind shows its text, and an error shows as "name failed".
        return [this, name](const boost::system::error_code& ec, const RedisReply& reply) {
            if (ec) {
                events.push_back(name + " failed");
            } else if (reply.kind == RedisReplyKind::Integer) {
                events.push_back(name + " " + std::to_string(reply.integer));
            } else if (reply.kind == RedisReplyKind::Nil) {
                events.push_back(name + " nil");
            } else {
                events.push_back(name + " " + reply.text);
            }
        };
    }
    RedisConnection::status_handler_t status(const std::string& name) {
        return [this, name](const boost::system::error_code& ec) {
            // Records "name ok" or "name error", so a reconnect shows as a second "connect ok".
            events.push_back(name + (ec ? " error" : " ok"));
        };
    }
    size_t count(const std::string& event) const {
        // Counts exact matches only, so "get 1" does not count "get 10".
        return static_cast<size_t>(std::count(events.begin(), events.end(), event));
    }
};

// Reads exactly `length` bytes from a peer socket (blocking, on the peer's thread).
std::string readExactly(tcp::socket& socket, size_t length) {
    std::string bytes(length, '\0');
    // asio::read returns only once the buffer is full, or throws, so the comparison sees exactly
    // the client's next bytes.
    asio::read(socket, asio::buffer(bytes));
    return bytes;
}

// Takes whatever comes until the client closes (blocking, on the peer's thread).
void waitForClose(tcp::socket& socket) {
    std::array<char, 65536> sink;
    boost::system::error_code ec;
    // Stops at the first error, normally end-of-file once the client closes.
    while (!ec) {
        socket.read_some(asio::buffer(sink), ec);
    }
}

std::string encoded(const RedisCommand& command) {
    std::string out;
    // Uses the client's own encoder, so the expected wire bytes match whatever it sends.
    appendRedisCommand(out, command);
    return out;
}

TEST(RedisConnectionTest, PipelinedRepliesReachTheirHandlersInOrderAndALossFailsTheRest) {
    asio::io_context peerContext;
    // Port 0 lets the system choose a free port, which is read back on the next line.
    tcp::acceptor acceptor(peerContext, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const uint16_t port = acceptor.local_endpoint().port();
    const std::string firstBatch =
        encoded({"GET", "a"}) + encoded({"GET", "b"}) + encoded({"INCRBY", "k", "5"});
    const std::string unanswered = encoded({"GET", "never"});
    std::atomic<bool> secondAccepted{false};
    std::thread peer([&] {
        tcp::socket socket = acceptor.accept();
        EXPECT_EQ(readExactly(socket, firstBatch.size()), firstBatch);
        // The replies come in pieces that cut through their lines.
        for (const char* piece : {"$1\r\n1", "\r\n$-1\r\n:", "5\r\n"}) {
            asio::write(socket, asio::buffer(std::string(piece)));
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(readExactly(socket, unanswered.size()), unanswered);
        socket.close();  // the command in flight never gets its reply
        tcp::socket again = acceptor.accept();
        secondAccepted = true;
        waitForClose(again);
    });

    asio::io_context context;
    Journal journal;
    // Tests expecting a reconnect pass 50 ms here, and tests that must not reconnect pass 1h.
    auto connection = std::make_shared<RedisConnection>(context.get_executor(), 50ms);
    connection->connect("127.0.0.1", port, journal.status("connect"), journal.status("disconnect"));
    ASSERT_TRUE(runUntil(context, [&] { return connection->isConnected(); }));
    // The two pipelined GETs share one handler, which is called once for each reply.
    connection->send({RedisCommand{"GET", "a"}, RedisCommand{"GET", "b"}}, journal.replies("get"));
    connection->send(RedisCommand{"INCRBY", "k", "5"}, journal.replies("incr"));
    // Waiting for incr's reply before sending "never" keeps it out of the batch the peer reads
    // first.
    ASSERT_TRUE(runUntil(context, [&] { return journal.count("incr 5") == 1; }));
    connection->send(RedisCommand{"GET", "never"}, journal.replies("never"));
    // A second "connect ok" means the loss was noticed and the reconnect succeeded.
    ASSERT_TRUE(runUntil(context, [&] { return journal.count("connect ok") == 2; }));

    const std::vector<std::string> expected = {
        "connect ok",       "get 1",        "get nil",   "incr 5",
        "disconnect error", "never failed", "connect ok"};
    EXPECT_EQ(journal.events, expected);
    // The client's connection is complete before the peer's accept returns.
    EXPECT_TRUE(runUntil(context, [&] { return secondAccepted.load(); }));

    // A deliberate close fails what waits, later, and stops reconnecting.
    connection->send(RedisCommand{"GET", "x"}, journal.replies("closed"));
    connection->close();
    // Zero right after close() shows the failure is posted to the context rather than run inside
    // the call.
    EXPECT_EQ(journal.count("closed failed"), 0u);
    ASSERT_TRUE(runUntil(context, [&] { return journal.count("closed failed") == 1; }));
    EXPECT_FALSE(connection->isConnected());
    peer.join();
}

TEST(RedisConnectionTest, ReplyNobodyAskedForBreaksTheConnection) {
    asio::io_context peerContext;
    tcp::acceptor acceptor(peerContext, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::thread peer([&] {
        tcp::socket socket = acceptor.accept();
        // An integer reply sent before the client has issued any command.
        asio::write(socket, asio::buffer(std::string(":1\r\n")));
        waitForClose(socket);
    });
    asio::io_context context;
    std::vector<boost::system::error_code> losses;
    auto connection = std::make_shared<RedisConnection>(context.get_executor(), 1h);
    // A null connect handler is accepted.
    connection->connect("127.0.0.1", acceptor.local_endpoint().port(), nullptr,
                        [&](const boost::system::error_code& ec) { losses.push_back(ec); });
    ASSERT_TRUE(runUntil(context, [&] { return !losses.empty(); }));
    // The stray reply counts as a protocol error and leaves the connection down.
    EXPECT_EQ(losses[0], boost::system::errc::protocol_error);
    EXPECT_FALSE(connection->isConnected());
    connection->close();
    peer.join();
}

TEST(RedisConnectionTest, ServerThatStopsAnsweringCountsAsLostAndIsConnectedAgain) {
    asio::io_context peerContext;
    tcp::acceptor acceptor(peerContext, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::string first = encoded({"GET", "a"});
    const std::string second = encoded({"GET", "b"});
    std::atomic<bool> reconnected{false};
    std::thread peer([&] {
        tcp::socket socket = acceptor.accept();
        // Answers the first command late but well within the deadline (even on a loaded
        // machine), then takes the second and never answers: the connection stays open.
        EXPECT_EQ(readExactly(socket, first.size()), first);
        // 150 ms is far inside the 3 s deadline, so the reply to a must not cause a loss.
        std::this_thread::sleep_for(150ms);
        asio::write(socket, asio::buffer(std::string(":1\r\n")));
        EXPECT_EQ(readExactly(socket, second.size()), second);
        tcp::socket again = acceptor.accept();
        reconnected = true;
        waitForClose(again);
        waitForClose(socket);
    });

    asio::io_context context;
    Journal journal;
    constexpr auto replyDeadline = 3s;
    auto connection =
        std::make_shared<RedisConnection>(context.get_executor(), 50ms, replyDeadline);
    std::vector<boost::system::error_code> losses;
    connection->connect("127.0.0.1", acceptor.local_endpoint().port(), journal.status("connect"),
                        [&](const boost::system::error_code& ec) { losses.push_back(ec); });
    ASSERT_TRUE(runUntil(context, [&] { return connection->isConnected(); }));
    connection->send(RedisCommand{"GET", "a"}, journal.replies("a"));
    ASSERT_TRUE(runUntil(context, [&] { return journal.count("a 1") == 1; }));
    connection->send(RedisCommand{"GET", "b"}, journal.replies("b"));
    ASSERT_TRUE(runUntil(context, [&] { return journal.count("connect ok") == 2; }));

    // Exactly one loss, reported as timed_out. Only b's handler fails, since a was answered.
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_EQ(losses[0], asio::error::timed_out);
    EXPECT_EQ(journal.count("b failed"), 1u);
    // The client's connection is complete before the peer's accept returns.
    EXPECT_TRUE(runUntil(context, [&] { return reconnected.load(); }));
    EXPECT_TRUE(connection->isConnected());
    // Nothing owed: an idle connection is not given up, past the reply deadline too.
    context.restart();
    // Running past the deadline plus a margin, with nothing pending, shows the reply deadline
    // applies only while a reply is owed.
    context.run_for(replyDeadline + 600ms);
    EXPECT_EQ(losses.size(), 1u);
    connection->close();
    peer.join();
}

TEST(RedisConnectionTest, CommandsWithoutAConnectionFailOutsideTheCall) {
    asio::io_context context;
    auto connection = std::make_shared<RedisConnection>(context.get_executor(), 1h);
    std::vector<boost::system::error_code> errors;
    connection->send(
        {RedisCommand{"GET", "a"}, RedisCommand{"GET", "b"}},
        [&](const boost::system::error_code& ec, const RedisReply&) { errors.push_back(ec); });
    // Nothing runs inside send(). Both handlers fail later on the context, the first with
    // not_connected.
    EXPECT_TRUE(errors.empty());
    ASSERT_TRUE(runUntil(context, [&] { return errors.size() == 2; }));
    EXPECT_EQ(errors[0], asio::error::not_connected);
}

TEST(RedisConnectionTest, QueueOfUnansweredCommandsIsBounded) {
    asio::io_context peerContext;
    tcp::acceptor acceptor(peerContext, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::thread peer([&] {
        tcp::socket socket = acceptor.accept();
        waitForClose(socket);  // takes everything, answers nothing
    });
    asio::io_context context;
    auto connection = std::make_shared<RedisConnection>(context.get_executor(), 1h);
    connection->connect("127.0.0.1", acceptor.local_endpoint().port(), nullptr, nullptr);
    ASSERT_TRUE(runUntil(context, [&] { return connection->isConnected(); }));
    size_t failed = 0;
    boost::system::error_code lastError;
    auto count = [&](const boost::system::error_code& ec, const RedisReply&) {
        ++failed;
        lastError = ec;
    };
    // The silent peer lets none of these drain, so the pending queue holds exactly
    // kMaxPendingReplies.
    std::vector<RedisCommand> batch(RedisConnection::kMaxPendingReplies, RedisCommand{"PING"});
    connection->send(batch, count);
    // One more is refused with no_buffer_space, while the connection stays up.
    connection->send(RedisCommand{"PING"}, count);
    ASSERT_TRUE(runUntil(context, [&] { return failed == 1; }));
    EXPECT_EQ(lastError, asio::error::no_buffer_space);
    EXPECT_TRUE(connection->isConnected());
    connection->close();
    // close() then fails every waiting command with operation_aborted: 1 + batch.size() calls in
    // all.
    ASSERT_TRUE(runUntil(context, [&] { return failed == 1 + batch.size(); }));
    EXPECT_EQ(lastError, asio::error::operation_aborted);
    peer.join();
}

// Replies that keep coming, each later than its command allows, still end the connection: the
// deadline counts from each command, not from the reply before.
TEST(RedisConnectionTest, EachReplyIsDueWithinTheTimeoutOfItsCommand) {
    asio::io_context peerContext;
    tcp::acceptor acceptor(peerContext, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::string commands = encoded({"GET", "a"}) + encoded({"GET", "b"}) +
                                 encoded({"GET", "c"}) + encoded({"GET", "d"});
    std::thread peer([&] {
        tcp::socket socket = acceptor.accept();
        EXPECT_EQ(readExactly(socket, commands.size()), commands);
        // Each reply comes 0.9 s after the one before, within the 1 s deadline of the reply
        // before: the second one 1.8 s after its command, well past its own deadline.
        boost::system::error_code ec;
        // Stops writing once the client has closed and a write fails.
        for (int i = 0; i < 4 && !ec; ++i) {
            std::this_thread::sleep_for(900ms);
            asio::write(socket, asio::buffer(std::string(":1\r\n")), ec);
        }
        waitForClose(socket);
    });

    asio::io_context context;
    Journal journal;
    // The reconnect wait is 1h and the reply deadline 1 s. All four commands go out together, so b
    // is already late at about 1 s.
    auto connection = std::make_shared<RedisConnection>(context.get_executor(), 1h, 1s);
    std::vector<boost::system::error_code> losses;
    connection->connect("127.0.0.1", acceptor.local_endpoint().port(), nullptr,
                        [&](const boost::system::error_code& ec) { losses.push_back(ec); });
    ASSERT_TRUE(runUntil(context, [&] { return connection->isConnected(); }));
    connection->send({RedisCommand{"GET", "a"}, RedisCommand{"GET", "b"}, RedisCommand{"GET", "c"},
                      RedisCommand{"GET", "d"}},
                     journal.replies("get"));
    ASSERT_TRUE(runUntil(context, [&] { return !losses.empty(); }));
    EXPECT_EQ(losses[0], asio::error::timed_out);
    // At most a's reply, at 0.9 s, gets through before b's deadline ends the connection. Every
    // handler runs exactly once, either with "1" or as failed.
    EXPECT_LE(journal.count("get 1"), 1u);
    EXPECT_EQ(journal.count("get 1") + journal.count("get failed"), 4u);
    connection->close();
    peer.join();
}

// A reply that announces two billion elements and streams them is refused at once: the
// connection ends (long before the peer has sent what it meant to), with nothing kept of it,
// and the next connection works.
TEST(RedisConnectionTest, HostileReplyEndsTheConnectionAtOnce) {
    asio::io_context peerContext;
    tcp::acceptor acceptor(peerContext, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::string command = encoded({"GET", "a"});
    // 16 MiB that the peer means to stream; the client must hang up well before this.
    constexpr size_t kMeant = 16 * 1024 * 1024;
    size_t sent = 0;
    std::thread peer([&] {
        tcp::socket socket = acceptor.accept();
        EXPECT_EQ(readExactly(socket, command.size()), command);
        // The header claims 2000000000 elements and is padded with ":1" elements to at least 64
        // KiB per write.
        std::string block = "*2000000000\r\n";
        while (block.size() < 65536) {
            block += ":1\r\n";
        }
        boost::system::error_code ec;
        // Stops when a write fails, that is once the client has closed, or when everything has
        // been sent.
        while (!ec && sent < kMeant) {
            sent += asio::write(socket, asio::buffer(block), ec);
        }
        // The reconnect is served properly, so the connection can be shown to work again.
        tcp::socket again = acceptor.accept();
        EXPECT_EQ(readExactly(again, command.size()), command);
        asio::write(again, asio::buffer(std::string(":3\r\n")));
        waitForClose(again);
    });

    asio::io_context context;
    Journal journal;
    // A 1h reply deadline means only the client's refusal of the reply can end this connection.
    auto connection = std::make_shared<RedisConnection>(context.get_executor(), 50ms, 1h);
    std::vector<boost::system::error_code> losses;
    connection->connect("127.0.0.1", acceptor.local_endpoint().port(), journal.status("connect"),
                        [&](const boost::system::error_code& ec) { losses.push_back(ec); });
    ASSERT_TRUE(runUntil(context, [&] { return connection->isConnected(); }));
    connection->send(RedisCommand{"GET", "a"}, journal.replies("hostile"));
    ASSERT_TRUE(runUntil(context, [&] { return journal.count("connect ok") == 2; }));
    ASSERT_EQ(losses.size(), 1u);
    // The oversized reply counts as a protocol error, and the waiting GET fails once.
    EXPECT_EQ(losses[0], boost::system::errc::protocol_error);
    EXPECT_EQ(journal.count("hostile failed"), 1u);
    connection->send(RedisCommand{"GET", "a"}, journal.replies("after"));
    ASSERT_TRUE(runUntil(context, [&] { return journal.count("after 3") == 1; }));
    connection->close();
    peer.join();
    // Less than 16 MiB sent shows the client closed early instead of reading everything.
    EXPECT_LT(sent, kMeant);
}

}  // namespace
