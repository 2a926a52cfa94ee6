#include "audio/IcyMetadata.h"

#include <algorithm>

namespace {
const uint8_t kUnchangedBlock = 0;
}

uint8_t IcyMetadata::lengthUnits(std::size_t textLength) {
    const std::size_t units = (std::min<std::size_t>(textLength + 1, 4096) + 16) / 16;
    return static_cast<uint8_t>(std::min<std::size_t>(units, 255));
}

void IcyMetadata::appendTitle(std::string_view title, std::string& out) {
    // The block has no escapes, and players end the field at the first "';": a title that
    // carried one would end it early, and whatever followed would read as further fields.
    // So a semicolon right after an apostrophe (the field's opening one included) gets a space
    // before it; every other apostrophe stays as it is. Control bytes are dropped: a zero byte
    // would end the text for many players, a line break would split it.
    const std::size_t start = out.size();
    const std::size_t room = kMaxTextBytes - kTextPrefixBytes - kTextSuffixBytes;
    for (const char c : title) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            continue;
        }
        if (c == ';' && out.back() == '\'') {
            out.push_back(' ');
        }
        out.push_back(c);
        if (out.size() - start > room) {
            break;
        }
    }
    if (out.size() - start > room) {
        // Cut to the room, stepping back over continuation bytes so that a multi-byte
        // character is dropped whole.
        std::size_t cut = start + room;
        while (cut > start && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        out.resize(cut);
    }
}

void IcyMetadata::buildBlock(std::string_view title, std::string& out) {
    // assign() and append() reuse the string's storage, so a listener allocates only when a
    // title longer than every earlier one arrives.
    out.assign(1, '\0');
    out.append("StreamTitle='");
    appendTitle(title, out);
    out.append("';");
    const uint8_t units = lengthUnits(out.size() - 1);
    out.resize(std::size_t(units) * 16 + 1, '\0');
    out[0] = static_cast<char>(units);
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
