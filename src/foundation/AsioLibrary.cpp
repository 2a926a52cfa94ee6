// Asio's own compiled parts (sockets, reactors, TLS engine), built once here: every other file is
// compiled with BOOST_ASIO_SEPARATE_COMPILATION and finds only their declarations.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
