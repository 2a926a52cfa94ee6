#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

// The Asio types that every folder names, without the rest of Asio: a header that only holds
// or passes these includes this one, and the file that does the I/O includes what it uses.

namespace boost::asio::ssl {
class context;
}

// Each connection, client and cache runs its handlers in order on one of these, made from its
// worker's io_context.
using strand_t = boost::asio::strand<boost::asio::io_context::executor_type>;

// A TLS context shared by every connection made with it; not changed once they use it.
using ssl_context_ptr = std::shared_ptr<boost::asio::ssl::context>;
