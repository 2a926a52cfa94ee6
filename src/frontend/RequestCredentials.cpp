// Basic credentials and the administrator, source and metadata-update checks.
#include "foundation/Base64.h"
#include "foundation/PasswordHash.h"
#include "foundation/ServerConfig.h"
#include "foundation/StreamingException.h"
#include "frontend/RequestContext.h"
#include "logger/Logger.h"

namespace {

constexpr const char* kNoCredentials = "Source failed to provide credentials.";
constexpr const char* kBadCredentials =
    "Source provided an invalidly formatted Authorization header.";

bool fail(bool throwOnError, const char* message) {
    if (throwOnError) {
        throw AuthenticationError(message);
    }
    return false;
}

// The configured user name is not secret, but compare it the same way as the password so
// that the time taken does not tell which of the two was wrong.
bool userMatches(const std::string& configured, const std::string& given) {
    return constantTimeEquals(configured, given);
}

}  // namespace

bool RequestContext::getBasicCredentials(std::string& user, std::string& password,
                                         bool throwOnError) {
    auto it = headers().find("authorization");
    if (it == headers().end()) {
        return fail(throwOnError, kNoCredentials);
    }
    const std::string& value = it->second;
    static const std::string scheme = "Basic ";
    size_t first = value.find(scheme);
    if (first == std::string::npos ||
        value.find(scheme, first + scheme.size()) != std::string::npos) {
        return fail(throwOnError, kBadCredentials);
    }
    std::string_view encoded =
        trimWhitespace(std::string_view(value).substr(first + scheme.size()));
    std::string decoded;
    // Text that is not well-formed base64 is refused rather than half-decoded.
    if (!base64DecodeStrict(encoded, decoded)) {
        return fail(throwOnError, kBadCredentials);
    }
    size_t colon = decoded.find(':');
    if (decoded.empty() || colon == std::string::npos) {
        return fail(throwOnError, kBadCredentials);
    }
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    headers()["username"] = user;
    return true;
}

bool RequestContext::isAdmin() {
    std::string user;
    std::string password;
    if (!getBasicCredentials(user, password, false)) {
        return false;
    }
    // verifyPassword: constant time, hashed configured passwords, an empty one never matches.
    return user == "admin" && verifyPassword(server().config().adminPassword, password);
}

void RequestContext::authenticateSource(const std::string& mount, std::function<void()> onSuccess,
                                        std::function<void()> onFailure) {
    Credentials credentials;
    if (!getBasicCredentials(credentials.user, credentials.password, false)) {
        onFailure();
        return;
    }
    checkMountCredentials(mount, credentials, true, {std::move(onSuccess), std::move(onFailure)});
}

void RequestContext::authenticateMetadataUpdate(std::function<void()> onSuccess,
                                                std::function<void()> onFailure) {
    Credentials credentials;
    if (!getBasicCredentials(credentials.user, credentials.password, false)) {
        onFailure();
        return;
    }
    parseQueryString();
    auto mountIt = query().find("mount");
    if (mountIt == query().end()) {
        throw InvalidMetadataUpdateError("No mount specified in metadata update.");
    }
    auto modeIt = query().find("mode");
    if (modeIt == query().end() || modeIt->second != "updinfo") {
        onFailure();
        return;
    }
    std::string mount = mountIt->second;
    checkMountCredentials(mount, credentials, false, {std::move(onSuccess), std::move(onFailure)});
}

void RequestContext::checkMountCredentials(const std::string& mount, const Credentials& credentials,
                                           bool adminAllowed, AuthCallbacks callbacks) {
    const std::string& user = credentials.user;
    const std::string& password = credentials.password;
    // A mount's stream_auth webhook alone decides; otherwise its configured user and password
    // (and, for sources, the administrator) are accepted.
    const ServerConfig& config = server().config();
    auto mountConfig = config.requireMountConfig(mount);
    if (!mountConfig->streamAuthUrl.empty()) {
        sendStreamAuthWebhook(mountConfig, mount, credentials, std::move(callbacks));
        return;
    }
    if (adminAllowed && user == "admin" && verifyPassword(config.adminPassword, password)) {
        callbacks.onSuccess();
        return;
    }
    bool userOk = userMatches(mountConfig->username, user);
    bool passwordOk = verifyPassword(mountConfig->password, password);
    if (userOk && passwordOk) {
        callbacks.onSuccess();
    } else {
        callbacks.onFailure();
    }
}
