#pragma once

#include <memory>

#include <boost/asio.hpp>

#include "process/ConfigRecords.h"

class SourceSessionMap;
class ListenerRegistry;

// One acceptor for one listen socket on one worker io_context.
class HTTPStreamingServer : public std::enable_shared_from_this<HTTPStreamingServer> {
public:
    HTTPStreamingServer(boost::asio::io_context& ioContext, const ListenSocketConfig& listenSocket,
                        SourceSessionMap* sourceSessions, ListenerRegistry* listenerRegistry);
    virtual ~HTTPStreamingServer() = default;

    void startAccept();
    void updatePersistentRelays();

private:
    void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);

    boost::asio::io_context& ioContext_;
    boost::asio::ip::tcp::acceptor acceptor_;
    ListenSocketConfig listenSocket_;
    SourceSessionMap* sourceSessions_;
    ListenerRegistry* listenerRegistry_;
};
