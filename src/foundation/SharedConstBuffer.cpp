#include "foundation/SharedConstBuffer.h"

SharedConstBuffer::SharedConstBuffer(std::string_view bytes)
    : bytes_(std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end())) {}

vemo::write_buffer SharedConstBuffer::fileBuffer() const {
    // Aliasing pointer: owns the vector, points at its bytes.
    return {std::shared_ptr<const uint8_t>(bytes_, data()), size()};
}
