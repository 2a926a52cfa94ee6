#include "ads/AdDownload.h"

#include <algorithm>
#include <utility>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/beast/http.hpp>

namespace http = boost::beast::http;

namespace {

// The one-shot client hands the head over as text (status line and fields joined by CR LF,
// without the blank line); the HTTP library reads it back into status and fields.
bool parseResponseHead(const std::string& headerBlock, int& status,
                       AdDownload::header_map_t& fields) {
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // the head alone: no body follows here
    const std::string text = headerBlock + "\r\n\r\n";
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(text), ec);
    if (ec || !parser.is_header_done()) {
        return false;
    }
    const auto& head = parser.get();
    status = static_cast<int>(head.result_int());
    for (const auto& field : head) {
        fields[boost::algorithm::to_lower_copy(std::string(field.name_string()))] =
            std::string(field.value());
    }
    return true;
}

}  // namespace

AdDownload::AdDownload(const strand_t& strand,
                       std::shared_ptr<boost::asio::ssl::context> clientContext)
    : strand_(strand), clientContext_(std::move(clientContext)) {}

void AdDownload::start(const std::string& url, callback_t onHeaders, callback_t onClose,
                       data_callback_t onData) {
    onHeaders_ = std::move(onHeaders);
    onClose_ = std::move(onClose);
    onData_ = std::move(onData);
    status_ = 0;
    responseHeaders_.clear();

    BeastHTTPFactory factory(&strand_.get_inner_executor().context(), &strand_, clientContext_);
    factory.setTimeout(timeout_);
    if (bodyLimit_) {
        factory.setBodyLimit(*bodyLimit_);
    }
    // No proxy: ad files are fetched directly, as every streaming download is.
    auto self = shared_from_this();
    factory.request(
        url, BeastHTTPFactory::GET, nullptr, nullptr, ProxyConfig{}, [self] {},
        [self] { self->close(); },
        [self](const std::string& headerBlock, const std::string& body) {
            self->onResponse(headerBlock, body);
        });
}

void AdDownload::onResponse(const std::string& headerBlock, const std::string& body) {
    if (!parseResponseHead(headerBlock, status_, responseHeaders_) || status_ != 200) {
        close();
        return;
    }
    // Each callback is looked at again before it runs: the one before may have stopped the
    // transfer or cleared the callbacks.
    if (onHeaders_) {
        auto onHeaders = onHeaders_;
        onHeaders();
    }
    for (std::size_t offset = 0; offset < body.size() && onData_; offset += pieceSize) {
        auto onData = onData_;
        onData(reinterpret_cast<const uint8_t*>(body.data()) + offset,
               std::min(pieceSize, body.size() - offset));
    }
    close();
}

void AdDownload::close() {
    callback_t onClose = std::move(onClose_);
    clearCallbacks();
    if (onClose) {
        onClose();
    }
}

void AdDownload::stop() {
    // The one-shot client runs to its end; what it delivers then reaches nobody.
    clearCallbacks();
}

void AdDownload::clearCallbacks() {
    onHeaders_ = nullptr;
    onClose_ = nullptr;
    onData_ = nullptr;
}
