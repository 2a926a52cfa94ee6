#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

// One text per IP address, so that an address compares equal however it was written: the
// form the address library prints ("2001:db8::1" for "2001:DB8:0:0::1"), and an IPv4-mapped
// IPv6 address as its IPv4 form ("127.0.0.1" for "::ffff:127.0.0.1").
std::string canonicalAddressText(const boost::asio::ip::address& address);

// The same for a text that must be an IP address and nothing else (no range, port or host
// name, no white space around it); empty when it is not one.
std::optional<std::string> canonicalAddressText(std::string_view text);

// The address an entry of "x-forwarded-for" names, in canonical text: a bare address, an IPv4
// address with a port ("192.0.2.1:5678"), or a bracketed IPv6 address with or without one
// ("[2001:db8::1]:5678", "[2001:db8::1]"), as proxies write them. Empty for anything else
// ("unknown", a host name, two addresses in one entry, a port out of range).
std::optional<std::string> forwardedAddressText(std::string_view entry);

// The entries of a comma-separated list of addresses as the configuration writes it: each
// without the white space around it, empty entries left out.
std::vector<std::string> addressListEntries(std::string_view text);
