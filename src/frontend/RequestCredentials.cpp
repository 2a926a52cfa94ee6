// Basic credentials and the administrator, source and metadata-update checks.
#include "foundation/Base64.h"
#include "foundation/HeaderFields.h"
#include "foundation/PasswordHash.h"
#include "foundation/QueryString.h"
#include "foundation/ServerConfig.h"
#include "foundation/StreamingException.h"
#include "frontend/RequestContext.h"
#include "frontend/ServerContext.h"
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

// The configured user name is no secret (a wrong one is refused before any hashed password is
// verified), but it is compared in constant time all the same.
bool userMatches(const std::string& configured, const std::string& given) {
    return constantTimeEquals(configured, given);
}

// Why a password check that did not accept refuses the request.
AuthRefusal refusalOf(PasswordCheck check) {
    switch (check) {
        case PasswordCheck::Throttled:
            return AuthRefusal::TooManyFailures;
        case PasswordCheck::Busy:
            return AuthRefusal::ChecksBusy;
        case PasswordCheck::Accepted:
        case PasswordCheck::Rejected:
        case PasswordCheck::Abandoned:
            break;
    }
    return AuthRefusal::WrongCredentials;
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

std::string_view authRefusalText(AuthRefusal refusal) {
    switch (refusal) {
        case AuthRefusal::None:
            return "not refused";
        case AuthRefusal::NoCredentials:
            return "no credentials";
        case AuthRefusal::MalformedCredentials:
            return "malformed credentials";
        case AuthRefusal::WrongCredentials:
            return "wrong user name or password";
        case AuthRefusal::TooManyFailures:
            return "too many failed attempts from this address";
        case AuthRefusal::ChecksBusy:
            return "too many password checks waiting";
        case AuthRefusal::WebhookRefused:
            return "refused by the authentication service";
        case AuthRefusal::WebhookUnavailable:
            return "authentication service unavailable";
    }
    return "unknown";
}

bool RequestContext::readCredentials(Credentials& credentials, const AuthCallbacks& callbacks) {
    if (getBasicCredentials(credentials.user, credentials.password, false)) {
        return true;
    }
    refuse(headers().count("authorization") == 0 ? AuthRefusal::NoCredentials
                                                 : AuthRefusal::MalformedCredentials,
           callbacks);
    return false;
}

void RequestContext::refuse(AuthRefusal why, const AuthCallbacks& callbacks) {
    authRefusal_ = why;
    callbacks.onFailure();
}

void RequestContext::runGuarded(const std::function<void()>& step) {
    try {
        step();
    } catch (const MountNotConfiguredException& e) {
        // Worker threads write to the log, never to the console.
        LOG(LogLevel::Warning, "{}", escapeLogValue(e.what()));
        if (holdsSocket() && !isClosed()) {
            sendNotFound();
        }
    } catch (const std::exception& e) {
        // A failing handler must not take the worker thread down, nor leave its client
        // waiting for a status line.
        LOG(LogLevel::Error, "Request handler failed for \"{}\": {}",
            escapeLogValue(redactPasswordParameters(requestLine())), e.what());
        endFailedRequest();
    }
}

void RequestContext::checkPasswordThen(const std::string& configured, const std::string& given,
                                       std::function<void(PasswordCheck)> done) {
    auto self = shared_from_this();
    PasswordVerifier::instance().verify(
        {configured, given, clientName().value_or(clientAddress()), clientGoneProbe(),
         requestDeadline()},
        strand(), [self, done = std::move(done)](PasswordCheck result) {
            if (result == PasswordCheck::Abandoned) {
                self->close();  // the client left while its check waited: nobody to answer
                return;
            }
            self->runGuarded([&] { done(result); });
        });
}

void RequestContext::checkPassword(const std::string& configured, const std::string& given,
                                   AuthCallbacks callbacks) {
    auto self = shared_from_this();
    checkPasswordThen(configured, given,
                      [self, callbacks = std::move(callbacks)](PasswordCheck result) {
                          if (result == PasswordCheck::Accepted) {
                              callbacks.onSuccess();
                          } else {
                              self->refuse(refusalOf(result), callbacks);
                          }
                      });
}

void RequestContext::isAdmin(AuthCallbacks callbacks) {
    Credentials credentials;
    if (!readCredentials(credentials, callbacks)) {
        return;
    }
    if (credentials.user != "admin") {
        refuse(AuthRefusal::WrongCredentials, callbacks);
        return;
    }
    // Constant time, hashed configured passwords, an empty one never matches.
    checkPassword(server().config().adminPassword, credentials.password, std::move(callbacks));
}

void RequestContext::authenticateSource(const std::string& mount, std::function<void()> onSuccess,
                                        std::function<void()> onFailure) {
    Credentials credentials;
    AuthCallbacks callbacks{std::move(onSuccess), std::move(onFailure)};
    if (!readCredentials(credentials, callbacks)) {
        return;
    }
    checkMountCredentials(mount, credentials, true, std::move(callbacks));
}

void RequestContext::authenticateMetadataUpdate(std::function<void()> onSuccess,
                                                std::function<void()> onFailure) {
    Credentials credentials;
    AuthCallbacks callbacks{std::move(onSuccess), std::move(onFailure)};
    if (!readCredentials(credentials, callbacks)) {
        return;
    }
    parseQueryString();
    auto mountIt = query().find("mount");
    if (mountIt == query().end()) {
        throw InvalidMetadataUpdateError("No mount specified in metadata update.");
    }
    auto modeIt = query().find("mode");
    if (modeIt == query().end() || modeIt->second != "updinfo") {
        refuse(AuthRefusal::WrongCredentials, callbacks);
        return;
    }
    std::string mount = mountIt->second;
    checkMountCredentials(mount, credentials, false, std::move(callbacks));
}

void RequestContext::checkMountCredentials(const std::string& mount, const Credentials& credentials,
                                           bool adminAllowed, AuthCallbacks callbacks) {
    // A mount's stream_auth webhook alone decides; otherwise its configured user and password
    // (and, for sources, the administrator) are accepted.
    const ServerConfig& config = server().config();
    auto mountConfig = config.requireMountConfig(mount);
    if (!mountConfig->streamAuthUrl.empty()) {
        sendStreamAuthWebhook(mountConfig, mount, credentials, std::move(callbacks));
        return;
    }
    auto self = shared_from_this();
    auto checkMount = [self, mountConfig, credentials, callbacks]() {
        // Only the mount's own user has its password checked: any other name is refused
        // without the cost of a hashed password. The name is no secret; the password is
        // compared in constant time.
        if (!userMatches(mountConfig->username, credentials.user)) {
            self->refuse(AuthRefusal::WrongCredentials, callbacks);
            return;
        }
        self->checkPassword(mountConfig->password, credentials.password, callbacks);
    };
    if (!adminAllowed || credentials.user != "admin" || config.adminPassword.empty()) {
        checkMount();
        return;
    }
    // The administrator may be any mount's source; an "admin" whose password is not the
    // administrator's is tested as the mount's user like any other name.
    checkPasswordThen(config.adminPassword, credentials.password,
                      [self, callbacks, checkMount](PasswordCheck result) {
                          if (result == PasswordCheck::Accepted) {
                              callbacks.onSuccess();
                          } else if (result == PasswordCheck::Rejected) {
                              checkMount();
                          } else {
                              self->refuse(refusalOf(result), callbacks);
                          }
                      });
}
