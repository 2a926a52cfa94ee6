#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

// The in-band title block of the ICY convention: one length byte counting 16-byte units,
// then "StreamTitle='...';" padded with zeros. Only the block is made safe for players; the
// title stays as the source sent it everywhere else (history, event streams). A block whose title
// was already sent to this listener is the single byte 0.
class IcyMetadata {
  public:
    // Interval in bytes of stream data between two blocks.
    static constexpr uint64_t kInterval = 16384;
    // FLAC streams carry far more bytes per second, so their blocks are spaced wider.
    static constexpr uint64_t kFlacInterval = 524288;

    // The length byte holds at most 255 units (4080 bytes); with the rounding below a text
    // of at most 4078 bytes gives exactly 255, so longer titles are cut to that.
    static constexpr std::size_t kMaxTextBytes = 4078;
    static constexpr std::size_t kTextPrefixBytes = 13;  // "StreamTitle='"
    static constexpr std::size_t kTextSuffixBytes = 2;   // "';"

    // The block to send at the next metadata point for this title. The returned bytes stay
    // valid and unchanged until the next call.
    boost::asio::const_buffer next(std::string_view title);

    // Builds the complete block for a title (length byte, text, zero padding) into `out`. The
    // title goes in as appendTitle writes it.
    static void buildBlock(std::string_view title, std::string& out);

    // The length byte for a text of `textLength` bytes.
    static uint8_t lengthUnits(std::size_t textLength);

  private:
    // Appends the title as the block carries it, right after the field's opening apostrophe
    // (the last byte of `out`): control bytes dropped, a space between an apostrophe and a
    // semicolon so that no "';" inside can end the field, and cut so that the text fits the
    // length byte, never in the middle of a UTF-8 sequence.
    static void appendTitle(std::string_view title, std::string& out);

    std::string lastTitle_;
    bool sentAny_ = false;
    std::string block_;
};
