#include "streaming/IcyMetadata.h"

#include <algorithm>

namespace {
const uint8_t kUnchangedBlock = 0;
}

uint8_t IcyMetadata::lengthUnits(std::size_t textLength) {
    const std::size_t units = (std::min<std::size_t>(textLength + 1, 4096) + 16) / 16;
    return static_cast<uint8_t>(std::min<std::size_t>(units, 255));
}

std::string_view IcyMetadata::fitTitle(std::string_view title) {
    const std::size_t room = kMaxTextBytes - kTextPrefixBytes - kTextSuffixBytes;
    if (title.size() <= room) {
        return title;
    }
    std::size_t cut = room;
    // Step back over continuation bytes so that a multi-byte character is dropped whole.
    while (cut > 0 && (static_cast<unsigned char>(title[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return title.substr(0, cut);
}

void IcyMetadata::buildBlock(std::string_view title, std::string& out) {
    const std::string_view fitted = fitTitle(title);
    const std::size_t textLength = kTextPrefixBytes + fitted.size() + kTextSuffixBytes;
    const uint8_t units = lengthUnits(textLength);
    // assign() reuses the string's storage, so a listener allocates only when a title
    // longer than every earlier one arrives.
    out.assign(std::size_t(units) * 16 + 1, '\0');
    out[0] = static_cast<char>(units);
    std::size_t at = 1;
    out.replace(at, kTextPrefixBytes, "StreamTitle='");
    at += kTextPrefixBytes;
    out.replace(at, fitted.size(), fitted);
    at += fitted.size();
    out.replace(at, kTextSuffixBytes, "';");
}

boost::asio::const_buffer IcyMetadata::next(std::string_view title) {
    if (sentAny_ && title == lastTitle_) {
        return boost::asio::buffer(&kUnchangedBlock, 1);
    }
    sentAny_ = true;
    lastTitle_.assign(title.data(), title.size());
    buildBlock(title, block_);
    return boost::asio::buffer(block_);
}
