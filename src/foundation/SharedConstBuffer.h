#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "foundation/AsyncFile.h"

// A copy of some bytes that asynchronous writes share: every copy of the object refers to
// the same bytes, which live until the last copy is gone. A write keeps one in its
// completion handler, so its bytes stay valid and unchanged until it has completed, however
// long the producer has moved on.
class SharedConstBuffer {
  public:
    SharedConstBuffer() = default;
    explicit SharedConstBuffer(std::string_view bytes);

    // Null when empty.
    const uint8_t* data() const { return bytes_ && !bytes_->empty() ? bytes_->data() : nullptr; }
    std::size_t size() const { return bytes_ ? bytes_->size() : 0; }

    // View for socket writes; valid while this object (or a copy) lives.
    boost::asio::const_buffer buffer() const { return {data(), size()}; }
    // The same bytes for a file write, which holds them itself until it completes.
    vemo::write_buffer fileBuffer() const;

  private:
    std::shared_ptr<const std::vector<uint8_t>> bytes_;
};
