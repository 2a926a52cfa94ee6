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

std::vector<std::string> addressListEntries(std::string_view text) {
    std::vector<std::string> entries;
    boost::split(entries, text, boost::is_any_of(","));
    for (auto& entry : entries) {
        boost::trim(entry);
    }
    std::erase_if(entries, [](const std::string& entry) { return entry.empty(); });
    return entries;
}
