#include "frontend/ServerTLSContexts.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <boost/algorithm/string/replace.hpp>
#include <boost/asio/ssl/context.hpp>

#include "foundation/HeaderFields.h"
#include "foundation/RegularFile.h"
#include "foundation/ServerConfig.h"
#include "frontend/BuiltinDHParams.h"
#include "frontend/ServerContext.h"
#include "frontend/SessionTicketKeys.h"
#include "logger/Logger.h"

namespace asio = boost::asio;

namespace {

bool pathExists(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// The host name of the ClientHello's server_name extension, or empty.
std::string_view requestedName(SSL* ssl) {
    const unsigned char* data = nullptr;
    std::size_t length = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &length) != 1 ||
        length < 2) {
        return {};
    }
    // A list of (type, 16-bit length, name); OpenSSL checks its form again when it parses it.
    const std::size_t end = std::min<std::size_t>(length, 2 + ((data[0] << 8) | data[1]));
    std::size_t at = 2;
    while (at + 3 <= end) {
        const unsigned type = data[at];
        const std::size_t size = (data[at + 1] << 8) | data[at + 2];
        at += 3;
        if (at + size > end) {
            break;
        }
        if (type == TLSEXT_NAMETYPE_host_name) {
            return {reinterpret_cast<const char*>(data + at), size};
        }
        at += size;
    }
    return {};
}

// Binds the sessions of this connection to the name asked for: a session resumes only on a
// connection whose session id context is the same digest.
bool bindSessionsToName(SSL* ssl, std::string_view name) {
    // Fetched once for the process: named at every handshake instead (EVP_sha256), the digest
    // is looked up again in the provider store, under a lock that every worker shares.
    static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    const EVP_MD* sha256 = fetched != nullptr ? fetched : EVP_sha256();
    const std::string lower = toLowerASCII(name);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    return EVP_Digest(lower.data(), lower.size(), digest, &size, sha256, nullptr) == 1 &&
           size <= SSL_MAX_SID_CTX_LENGTH && SSL_set_session_id_context(ssl, digest, size) == 1;
}

// The pass phrase of an encrypted private key. The server has no setting for one, so it
// gives none: left to itself the library would ask for it at the console ("Enter PEM pass
// phrase:") and the check or the start would wait there. `asked`, when set, tells that the
// key wanted one.
int noPassPhrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* asked) {
    if (asked != nullptr) {
        *static_cast<bool*>(asked) = true;
    }
    return 0;
}

}  // namespace

ServerTLSContexts::ServerTLSContexts(const ServerConfig& config, bool tls)
    : ciphers_(config.sslAllowedCiphers.empty() ? kDefaultSslCiphers : config.sslAllowedCiphers),
      default_(std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server)) {
    addSystemRootCertificates(*default_);
    // Virtual hosts keep working when the default certificate did not load.
    prepareContext(*default_);
    if (tls) {
        setupTLS(config);
    }
}

void ServerTLSContexts::prepareContext(asio::ssl::context& context) const {
    SSL_CTX* native = context.native_handle();
    // TLS 1.2 and newer. The connection's buffers are released while it is idle: a pending
    // handshake or a quiet connection does not keep 34 KB of them. Records are read ahead:
    // one receive takes whatever the socket holds (a client's whole flight, or its request
    // behind its Finished), not a header and then a body for every record.
    SSL_CTX_set_options(native, SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_read_ahead(native, 1);
    SSL_CTX_set_client_hello_cb(native, &ServerTLSContexts::clientHelloCallback,
                                const_cast<ServerTLSContexts*>(this));
    SSL_CTX_set_tlsext_servername_callback(native, &ServerTLSContexts::serverNameCallback);
    SSL_CTX_set_tlsext_servername_arg(native, const_cast<ServerTLSContexts*>(this));
    // Tickets sealed with the process's rotating keys live as long as a key opens them.
    SSL_CTX_set_tlsext_ticket_key_evp_cb(native, &SessionTicketKeys::callback);
    SSL_CTX_set_timeout(native, static_cast<long>(SessionTicketKeys::kLifetime.count()));
    SSL_CTX_set_default_passwd_cb(native, &noPassPhrase);
    SSL_CTX_set_default_passwd_cb_userdata(native, nullptr);
}

void ServerTLSContexts::setupTLS(const ServerConfig& config) {
    try {
        default_ =
            createTLSContext(config.sslDhParams, config.sslCertificate, config.sslPrivateKey);
    } catch (const std::runtime_error& e) {
        defaultFault_ = e.what();
        LOG(LogLevel::Error, e.what());
        LOG(LogLevel::Error, "SSL/TLS support is disabled until the above error(s) are fixed.");
    }
    for (const auto& [name, host] : config.vhosts) {
        try {
            vhosts_.insert_or_assign(
                host.hostname,
                createTLSContext(config.sslDhParams, host.sslCertificate, host.sslPrivateKey));
        } catch (const std::runtime_error& e) {
            LOG(LogLevel::Error, e.what());
            LOG(LogLevel::Error,
                "SSL/TLS support is disabled for VHost \"{}\" until the above error(s) are fixed.",
                host.hostname);
        }
    }
}

ssl_context_ptr ServerTLSContexts::createTLSContext(const std::string& dhParamsPath,
                                                    const std::string& certificatePath,
                                                    const std::string& privateKeyPath) const {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    prepareContext(*context);

    auto withPath = [](std::string text, const std::string& path) {
        boost::algorithm::replace_all(text, "%1%", path);
        return text;
    };
    if (!dhParamsPath.empty() && !pathExists(dhParamsPath)) {
        throw std::runtime_error(withPath(
            "A dhparams file specified in your config is missing. (%1%)\nYou can create it by "
            "running:\n\t$ openssl dhparam -out %1% 2048\n(Make sure that directory exists and "
            "is writable first!)",
            dhParamsPath));
    }
    if (!pathExists(certificatePath)) {
        throw std::runtime_error(withPath(
            "The SSL certificate in your config could not be found. (%1%)", certificatePath));
    }
    if (!pathExists(privateKeyPath)) {
        throw std::runtime_error(withPath(
            "The SSL private key in your config could not be found. (%1%)", privateKeyPath));
    }
    // Read here and handed over from memory, as a regular file of bounded size: the library
    // would wait for ever on a FIFO given in a file's place, before any socket is bound.
    auto contents = [&withPath](const std::string& path, std::string_view what) {
        RegularFileRead read = readRegularFile(path, kLargestFile);
        if (read.error != FileReadError::None) {
            throw std::runtime_error(
                withPath("The " + std::string(what) + " in your config could not be read: " +
                             describeFileReadError(read, kLargestFile) + ". (%1%)",
                         path));
        }
        return std::move(read.bytes);
    };
    const std::string certificate = contents(certificatePath, "SSL certificate");
    std::string privateKey = contents(privateKeyPath, "SSL private key");
    // The key's text is wiped when it is no longer needed, as the library wipes its own.
    struct Wipe {
        std::string& text;
        ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
    } wipe{privateKey};
    const std::string dhParams = dhParamsPath.empty() ? std::string(kBuiltinDHParamsPEM)
                                                      : contents(dhParamsPath, "dhparams file");
    SSL_CTX_set_cipher_list(context->native_handle(), ciphers_.c_str());
    // asio reports library failures as boost::system::system_error, a std::runtime_error.
    context->use_certificate_chain(asio::buffer(certificate));
    bool passPhraseAsked = false;
    SSL_CTX_set_default_passwd_cb_userdata(context->native_handle(), &passPhraseAsked);
    try {
        context->use_private_key(asio::buffer(privateKey), asio::ssl::context::pem);
    } catch (const std::runtime_error& e) {
        SSL_CTX_set_default_passwd_cb_userdata(context->native_handle(), nullptr);
        if (passPhraseAsked) {
            throw std::runtime_error(
                withPath("The SSL private key in your config could not be read: it is encrypted, "
                         "and the server has no pass phrase to give (write it without one: "
                         "openssl pkey -in KEY -out PLAIN). (%1%)",
                         privateKeyPath));
        }
        throw;
    }
    SSL_CTX_set_default_passwd_cb_userdata(context->native_handle(), nullptr);
    context->use_tmp_dh(asio::buffer(dhParams));
    return context;
}

const ssl_context_ptr& ServerTLSContexts::contextFor(std::string_view name) const {
    // A server name is looked up as a Host field is, so that a name chooses the same virtual
    // host in both.
    if (const auto host = virtualHostName(name); host && !host->empty()) {
        auto it = vhosts_.find(*host);
        if (it != vhosts_.end()) {
            return it->second;
        }
    }
    return default_;
}

int ServerTLSContexts::clientHelloCallback(SSL* ssl, int* alert, void* arg) {
    if (arg == nullptr) {
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
    }
    try {
        const auto* self = static_cast<const ServerTLSContexts*>(arg);
        const std::string_view name = requestedName(ssl);
        SSL_CTX* chosen = self->contextFor(name)->native_handle();
        if (SSL_get_SSL_CTX(ssl) != chosen) {
            SSL_set_SSL_CTX(ssl, chosen);
        }
        if (bindSessionsToName(ssl, name)) {
            return SSL_CLIENT_HELLO_SUCCESS;
        }
    } catch (...) {
    }
    ERR_clear_error();
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
}

int ServerTLSContexts::serverNameCallback(SSL* ssl, int* /*alert*/, void* arg) {
    if (arg == nullptr) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    // The context was chosen from the ClientHello already; the same name chooses it again here
    // (a resumed TLS 1.2 session reports the name it was made under, which is the same one).
    const auto* self = static_cast<const ServerTLSContexts*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    SSL_CTX* chosen = self->contextFor(name != nullptr ? name : "")->native_handle();
    if (SSL_get_SSL_CTX(ssl) != chosen) {
        SSL_set_SSL_CTX(ssl, chosen);
    }
    return SSL_TLSEXT_ERR_OK;
}
