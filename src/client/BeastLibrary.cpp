// Beast's own compiled parts (the HTTP parser, field tables, error categories), built once here:
// every other file is compiled with BOOST_BEAST_SEPARATE_COMPILATION and finds only their
// declarations.
#include <boost/beast/src.hpp>
