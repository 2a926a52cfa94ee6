#include "client/BeastHTTPFactory.h"

#include <boost/algorithm/string/case_conv.hpp>

#include "client/BeastHTTPSClient.h"
#include "client/LogSafeURL.h"
#include "foundation/URI.h"
#include "logger/Logger.h"

BeastHTTPFactory::BeastHTTPFactory(boost::asio::io_context* ioContext, strand_t* strand,
                                   ssl_context_ptr sslContext)
    : client_{.ioContext = ioContext, .strand = strand, .sslContext = std::move(sslContext)} {}

void BeastHTTPFactory::request(OutgoingRequest outgoing) {
    const std::string& url = outgoing.url;
    std::string scheme;
    {
        URI uri(url);
        if (!uri.valid()) {
            LOG(LogLevel::Error, "Failed to parse URL: {}", urlForLog(url));
        } else {
            scheme = boost::algorithm::to_lower_copy(uri.scheme());
            if (scheme != "http" && scheme != "https") {
                // Sending an unknown scheme in clear could expose what was meant for TLS.
                LOG(LogLevel::Error, "Unknown protocol in url {}, request not sent",
                    urlForLog(url));
            }
        }
    }

    if (scheme == "http" || scheme == "https") {
        // The client's own pending operations keep it alive; the factory holds no reference
        // to it, since a caller's keep-alive callback usually holds the factory: a request
        // still running when its io_context goes away would otherwise keep both for good.
        std::shared_ptr<BeastHTTPClient> client = scheme == "http"
                                                      ? std::make_shared<BeastHTTPClient>(client_)
                                                      : std::make_shared<BeastHTTPSClient>(client_);
        client->request(std::move(outgoing));
    } else {
        // The callbacks live in the posted step only, so they are released right after it.
        boost::asio::post(*client_.strand, [keepAlive = std::move(outgoing.keepAlive),
                                            onError = std::move(outgoing.onError)]() mutable {
            if (onError) {
                onError();
            }
        });
    }
}
