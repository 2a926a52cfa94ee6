/*
 * Writes IP addresses as one canonical text each, so equal addresses compare equal. The strict
 * text overload parses and then uses the address overload. forwardedAddressText tries a bare
 * address, then a bracketed IPv6 address with an optional port, then IPv4 with a port.
 * addressListEntries splits configuration lists.
 */
#include "foundation/AddressText.h"

#include <boost/algorithm/string.hpp>

std::string canonicalAddressText(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
            .to_string();
    }
    return address.to_string();
}

std::optional<std::string> canonicalAddressText(std::string_view text) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) {
        return std::nullopt;
    }
    return canonicalAddressText(address);
}

namespace {

// A port as a forwarded entry writes it after its address: 1 to 5 digits, at most 65535.
bool isPortText(std::string_view text) {
    // At most five digits keeps the value below 100000, so the sum cannot overflow; "65536" is
    // then refused by the range check.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

}  // namespace

std::optional<std::string> forwardedAddressText(std::string_view entry) {
    if (auto address = canonicalAddressText(entry)) {
        return address;
    }
    if (entry.starts_with('[')) {
        const std::size_t close = entry.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view rest = entry.substr(close + 1);
        // After the bracket, only nothing or a colon and a valid port may follow: "[::1]:80"
        // passes, while "[::1]80" and "[::1]:" do not.
        if (!rest.empty() && !(rest.front() == ':' && isPortText(rest.substr(1)))) {
            return std::nullopt;
        }
        boost::system::error_code ec;
        const auto address =
            boost::asio::ip::make_address_v6(std::string(entry.substr(1, close - 1)), ec);
        if (ec) {
            return std::nullopt;
        }
        return canonicalAddressText(boost::asio::ip::address(address));
    }
    // A single colon: an IPv4 address and its port (an IPv6 address has more than one).
    const std::size_t colon = entry.find(':');
    if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos ||
        !isPortText(entry.substr(colon + 1))) {
        return std::nullopt;
    }
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address_v4(std::string(entry.substr(0, colon)), ec);
    if (ec) {
        return std::nullopt;
    }
    return address.to_string();
}

std::vector<std::string> addressListEntries(std::string_view text) {
    std::vector<std::string> entries;
    boost::split(entries, text, boost::is_any_of(","));
    for (auto& entry : entries) {
        boost::trim(entry);
    }
    // " a, ,b " yields {"a", "b"}: splitting keeps empty pieces, trimming turns blank ones into
    // empty ones, and this line drops both.
    std::erase_if(entries, [](const std::string& entry) { return entry.empty(); });
    return entries;
}
