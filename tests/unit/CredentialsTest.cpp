/*
 * Tests source, metadata-update and administrator authentication in HTTPSessionFactory against a
 * TestServer configured by credentialsConfig. Each check builds a fresh factory with its own
 * unconnected TLS socket, an optional Authorization header and a "username" header preset to
 * "forged". The check then runs through await, which turns the success or failure callback, or a
 * thrown exception, into a string. Hashed passwords can be answered on the server's thread, so
 * await waits for the PasswordVerifier pool to go idle before returning. The last test also
 * records which thread answered and the refusal reason the factory kept.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "FrontendTestSupport.h"
#include "foundation/Base64.h"
#include "foundation/PasswordHash.h"
#include "foundation/PasswordVerifier.h"
#include "foundation/StreamingException.h"
#include "frontend/HTTPSessionFactory.h"

namespace {

// Three mounts (/live with a user and password, /hashed with a hashed password, /open with
// neither) and the administrator password given.
std::shared_ptr<ServerConfig> credentialsConfig(const std::string& adminPassword) {
    auto config = std::make_shared<ServerConfig>();
    auto live = std::make_shared<MountConfig>();
    live->name = "/live";
    live->username = "source";
    live->password = "hackme";
    auto hashed = std::make_shared<MountConfig>();
    hashed->name = "/hashed";
    hashed->username = "enc";
    // The mount stores the output of hashPasswordWithSalt, not the plain text; SourceCheck shows
    // that sending this stored string as the password is refused.
    hashed->password = hashPasswordWithSalt("s3cret", "abcdefghijklmnopqrstuv", 1000);
    auto open = std::make_shared<MountConfig>();  // no user, no password
    open->name = "/open";
    config->mounts = {{"/live", live}, {"/hashed", hashed}, {"/open", open}};
    config->adminPassword = adminPassword;
    return config;
}

class CredentialsTest : public ::testing::Test {
  protected:
    std::shared_ptr<HTTPSessionFactory> factory(const char* authorization,
                                                const std::string& query = "") {
        return factoryOn(ts_, authorization, query);
    }
    static std::shared_ptr<HTTPSessionFactory> factoryOn(TestServer& ts, const char* authorization,
                                                         const std::string& query = "") {
        // Each factory gets a new socket on the test server's io context and default TLS context;
        // nothing connects it, since only header parsing and the credential checks are exercised.
        tls_socket_t sock(ts.io(), ts.server().getDefaultContext(), false);
        auto f = std::make_shared<HTTPSessionFactory>(std::move(sock), &ts.server(), nullptr);
        if (authorization != nullptr) {
            f->headers()["authorization"] = authorization;
        }
        // Every factory starts with a "username" header of "forged", so BasicHeaderParsing can
        // check that a successful parse overwrites it with the decoded user and that a failed
        // parse leaves it unchanged.
        f->headers()["username"] = "forged";
        f->setQueryString(query);
        return f;
    }
    // Runs a check and waits for its answer, which may come on the server's thread: "ok",
    // "fail", or the text of an exception. `inside` tells whether it came on the calling
    // thread, inside the call (no key derivation was needed), rather than on the server's.
    static std::string await(const std::function<void(AuthCallbacks)>& check,
                             bool* inside = nullptr) {
        using Answer = std::pair<std::string, std::thread::id>;
        // The promise is shared by both callbacks, so it stays alive whichever thread runs them
        // and after this frame has stopped waiting.
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        try {
            check({[promise] {
                       promise->set_value({"ok", std::this_thread::get_id()});
                   },
                   [promise] {
                       promise->set_value({"fail", std::this_thread::get_id()});
                   }});
        } catch (const std::exception& e) {
            // A check that throws before answering, such as an unknown mount or a missing mount
            // parameter, yields the exception text, and tests compare against that message.
            return e.what();
        }
        // A callback that is never called yields "no answer" after 30 seconds instead of blocking
        // the test forever.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            return "no answer";
        }
        // The pool lets go of the server's strand only once the check is over: the server
        // may end with the test.
        PasswordVerifier::instance().waitIdle();
        // The thread id stored with the answer is compared with the calling thread's to fill
        // `inside`.
        Answer answer = future.get();
        if (inside != nullptr) {
            *inside = answer.second == std::this_thread::get_id();
        }
        return answer.first;
    }
    std::string source(const char* authorization, const std::string& mount,
                       bool* inside = nullptr) {
        auto f = factory(authorization);
        return await(
            [&](AuthCallbacks callbacks) {
                f->authenticateSource(mount, std::move(callbacks.onSuccess),
                                      std::move(callbacks.onFailure));
            },
            inside);
    }
    std::string metadata(const char* authorization, const std::string& query) {
        auto f = factory(authorization, query);
        return await([&](AuthCallbacks callbacks) {
            f->authenticateMetadataUpdate(std::move(callbacks.onSuccess),
                                          std::move(callbacks.onFailure));
        });
    }
    // isAdmin takes the AuthCallbacks pair whole, whereas authenticateSource and
    // authenticateMetadataUpdate take the two callbacks separately.
    static std::string admin(const std::shared_ptr<HTTPSessionFactory>& f) {
        return await([&](AuthCallbacks callbacks) { f->isAdmin(std::move(callbacks)); });
    }
    // For example, basic("a:b") gives "Basic " followed by the Base64 of "a:b".
    static std::string basic(const std::string& userPass) {
        return "Basic " + base64Encode(userPass);
    }

    // config_ is declared before ts_, so it is already built when ts_ is constructed with it.
    std::shared_ptr<const ServerConfig> config_ = credentialsConfig("adminpw");
    TestServer ts_{false, 1, frontendHandlers(), config_};
};

}  // namespace

// The table expects the scheme to be exactly "Basic" (not "basic") and the split to happen at the
// first colon, so "a:b:c" gives user "a" and password "b:c". A missing colon, empty, invalid or
// truncated Base64, and a doubled "Basic" all fail, while surrounding spaces are tolerated.
TEST_F(CredentialsTest, BasicHeaderParsing) {
    struct Case {
        std::string header;  // "" means no header
        bool ok;
        const char* user;
        const char* password;
    } cases[] = {
        {"", false, "", ""},
        {"basic " + base64Encode("a:b"), false, "", ""},
        {basic("a:b:c"), true, "a", "b:c"},
        {basic(":"), true, "", ""},
        {basic("nocolon"), false, "", ""},
        {"Basic ", false, "", ""},
        {"Basic !!!", false, "", ""},
        {"Basic " + base64Encode("a:b").substr(1), false, "", ""},
        {"Basic Basic " + base64Encode("a:b"), false, "", ""},
        {"Bearer Basic " + base64Encode("a:b"), true, "a", "b"},
        {"Basic   " + base64Encode("u:p") + "  ", true, "u", "p"},
    };
    for (const Case& c : cases) {
        auto f = factory(c.header.empty() ? nullptr : c.header.c_str());
        // Starts from a value that differs from every expected user, so a successful parse must
        // actually write it.
        std::string user = "unchanged";
        std::string password;
        EXPECT_EQ(f->getBasicCredentials(user, password, false), c.ok) << c.header;
        if (c.ok) {
            EXPECT_EQ(user, c.user) << c.header;
            EXPECT_EQ(password, c.password) << c.header;
            EXPECT_EQ(f->headers()["username"], c.user);
        } else {
            EXPECT_EQ(f->headers()["username"], "forged");
            // With the final argument true, a failed parse throws AuthenticationError; the message
            // tells a missing header apart from a malformed one.
            try {
                f->getBasicCredentials(user, password, true);
                ADD_FAILURE() << "no exception for " << c.header;
            } catch (const AuthenticationError& e) {
                EXPECT_STREQ(e.what(), c.header.empty() ? "Source failed to provide credentials."
                                                        : "Source provided an invalidly formatted "
                                                          "Authorization header.");
            }
        }
    }
}

// The user name must be exactly "admin", case included, and a configured administrator password
// that is empty refuses even empty credentials.
TEST_F(CredentialsTest, AdminCheck) {
    EXPECT_EQ(admin(factory(basic("admin:adminpw").c_str())), "ok");
    EXPECT_EQ(admin(factory(basic("admin:adminp").c_str())), "fail");
    EXPECT_EQ(admin(factory(basic("Admin:adminpw").c_str())), "fail");
    EXPECT_EQ(admin(factory("Basic !!!")), "fail");
    EXPECT_EQ(admin(factory(nullptr)), "fail");
    // A second server whose configuration has no administrator password.
    TestServer noAdminPassword(false, 1, frontendHandlers(), credentialsConfig(""));
    EXPECT_EQ(admin(factoryOn(noAdminPassword, basic("admin:").c_str())), "fail");
}

TEST_F(CredentialsTest, SourceCheck) {
    EXPECT_EQ(source(basic("source:hackme").c_str(), "/live"), "ok");
    EXPECT_EQ(source(basic("source:hackm").c_str(), "/live"), "fail");
    EXPECT_EQ(source(basic("other:hackme").c_str(), "/live"), "fail");
    // The administrator's credentials are accepted as a source on a mount, but the mount's
    // password under the name "admin" is not.
    EXPECT_EQ(source(basic("admin:adminpw").c_str(), "/live"), "ok");
    EXPECT_EQ(source(basic("admin:hackme").c_str(), "/live"), "fail");
    EXPECT_EQ(source(nullptr, "/live"), "fail");
    EXPECT_EQ(source("Basic !!!", "/live"), "fail");
    // Hashed configured password.
    EXPECT_EQ(source(basic("enc:s3cret").c_str(), "/hashed"), "ok");
    EXPECT_EQ(source(basic("enc:S3cret").c_str(), "/hashed"), "fail");
    EXPECT_EQ(source(basic(std::string("enc:") + config_->mounts.at("/hashed")->password).c_str(),
                     "/hashed"),
              "fail");
    // An empty configured password never matches, even empty credentials.
    EXPECT_EQ(source(basic(":").c_str(), "/open"), "fail");
    // No configuration for the mount and no "/*": the caller answers 404.
    EXPECT_EQ(source(basic("source:hackme").c_str(), "/unknown"),
              "Mount /unknown was not found in the configuration file.");
}

// The mode must be exactly "updinfo", case included, and administrator credentials are refused
// here although they pass a source check.
TEST_F(CredentialsTest, MetadataUpdateCheck) {
    const std::string creds = basic("source:hackme");
    EXPECT_EQ(metadata(creds.c_str(), "mount=/live&mode=updinfo&song=x"), "ok");
    EXPECT_EQ(metadata(creds.c_str(), "mount=/live&song=x"), "fail");
    EXPECT_EQ(metadata(creds.c_str(), "mount=/live&mode=UPDINFO"), "fail");
    // A query without a mount throws instead of calling either callback.
    EXPECT_EQ(metadata(creds.c_str(), "mode=updinfo"), "No mount specified in metadata update.");
    EXPECT_EQ(metadata(basic("admin:adminpw").c_str(), "mount=/live&mode=updinfo"), "fail");
    EXPECT_EQ(metadata(nullptr, "mount=/live&mode=updinfo"), "fail");
    // The mode is checked before the mount's configuration is looked up.
    EXPECT_EQ(metadata(creds.c_str(), "mount=/unknown&mode=x"), "fail");
}

// The first correct hashed attempt is derived on the server's thread (inside false), while the
// repeat is answered inline because the pair was remembered. A wrong password costs a derivation,
// but a wrong user, a missing header or a malformed one is refused inline. Each refusal reason is
// read back from the factory.
TEST_F(CredentialsTest, HashedPasswordsAreVerifiedOffTheCallerAndRefusalsKeepTheirReason) {
    // Its own salt, so that no earlier test of this process has had the pair remembered.
    auto config =
        credentialsConfig(hashPasswordWithSalt("adminpw", "credentialsreasonsadm1", 1000));
    // Builds a new MountConfig from the "/hashed" entry, keeping its name and user "enc" and
    // changing only the salted password.
    auto hashed = std::make_shared<MountConfig>(*config->mounts.at("/hashed"));
    hashed->password = hashPasswordWithSalt("s3cret", "credentialsreasonsmnt1", 1000);
    config->mounts["/hashed"] = hashed;
    // A server of its own, separate from the fixture's ts_, built on this freshly salted
    // configuration.
    TestServer ts(false, 1, frontendHandlers(), config);

    struct Case {
        std::string authorization;  // "" means no header
        std::string mount;
        std::string outcome;
        bool inside;  // answered before the call returned: no key derivation was needed
        AuthRefusal refusal;
    } cases[] = {
        {basic("enc:s3cret"), "/hashed", "ok", false, AuthRefusal::None},
        {basic("enc:s3cret"), "/hashed", "ok", true, AuthRefusal::None},  // remembered
        {basic("enc:S3cret"), "/hashed", "fail", false, AuthRefusal::WrongCredentials},
        // Another user name costs no derivation.
        {basic("other:s3cret"), "/hashed", "fail", true, AuthRefusal::WrongCredentials},
        {"", "/hashed", "fail", true, AuthRefusal::NoCredentials},
        {"Basic !!!", "/hashed", "fail", true, AuthRefusal::MalformedCredentials},
        // The administrator's hashed password, then a wrong one tested as the mount's user.
        {basic("admin:adminpw"), "/live", "ok", false, AuthRefusal::None},
        {basic("admin:hackme"), "/live", "fail", false, AuthRefusal::WrongCredentials},
    };
    for (const Case& c : cases) {
        // A new factory for each case, so authRefusal reflects only that case's attempt.
        auto f = factoryOn(ts, c.authorization.empty() ? nullptr : c.authorization.c_str());
        bool inside = false;
        std::string outcome = await(
            [&](AuthCallbacks callbacks) {
                f->authenticateSource(c.mount, std::move(callbacks.onSuccess),
                                      std::move(callbacks.onFailure));
            },
            &inside);
        EXPECT_EQ(outcome, c.outcome) << c.authorization;
        EXPECT_EQ(inside, c.inside) << c.authorization;
        // The refusal is read after the answer has arrived, so it holds the reason for this case's
        // outcome.
        EXPECT_EQ(f->authRefusal(), c.refusal) << c.authorization;
    }
    // Last, so that the failures of this address (two, below the hold-back) are cleared for
    // the tests that follow in the same process.
    EXPECT_EQ(admin(factoryOn(ts, basic("admin:adminpw").c_str())), "ok");
}
