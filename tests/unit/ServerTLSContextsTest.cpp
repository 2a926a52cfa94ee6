#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "PeerProcess.h"
#include "foundation/ServerConfig.h"
#include "frontend/BuiltinDHParams.h"
#include "frontend/ServerTLSContexts.h"

namespace {

// The key of keyPath written to `path` encrypted with the pass phrase "x", as
// `openssl genpkey -aes256 -pass pass:x` writes one.
void writeEncryptedKey(const std::string& keyPath, const std::string& path) {
    BIO* in = BIO_new_file(keyPath.c_str(), "r");
    ASSERT_NE(in, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    ASSERT_NE(key, nullptr);
    BIO* out = BIO_new_file(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    char passPhrase[] = "x";
    EXPECT_EQ(
        PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), passPhrase, 1, nullptr, nullptr),
        1);
    BIO_free(out);
    EVP_PKEY_free(key);
}

}  // namespace

// The certificate, key and DH parameter files are read as regular files of bounded size: a
// FIFO named in their place held the start for good before any socket was bound, and a device
// was handed to the library to read. Each is refused with a message naming the file; the
// files that are fine make a context, their DH parameters from a file or built in.
TEST(ServerTLSContexts, CertificateKeyAndDHFilesAreRegularFilesOfBoundedSize) {
    const auto& certificates = testpeers::sharedTestCertificates().path();
    const std::string cert = (certificates / "server.pem").string();
    const std::string key = (certificates / "server.key").string();
    testpeers::TempDir dir;
    const std::string dh = (dir.path() / "dh.pem").string();
    std::ofstream(dh) << kBuiltinDHParamsPEM;
    const std::string large = (dir.path() / "large.pem").string();
    std::ofstream(large) << std::string(ServerTLSContexts::kLargestFile + 1, 'x');
    const std::string folder = dir.path().string();
    const std::string fifo = (dir.path() / "fifo.pem").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // There is no setting for a pass phrase: the library asked for one at the console, and the
    // check and the start waited there.
    const std::string encrypted = (dir.path() / "encrypted.key").string();
    writeEncryptedKey(key, encrypted);

    const std::string certificateNotRead = "The SSL certificate in your config could not be read: ";
    struct Case {
        std::string dhParams;
        std::string certificate;
        std::string privateKey;
        std::string error;  // empty: a context is made
    };
    const Case cases[] = {
        {"", cert, key, ""},
        {dh, cert, key, ""},
        {"", "/dev/zero", key, certificateNotRead + "not a regular file. (/dev/zero)"},
        {"", folder, key, certificateNotRead + "not a regular file. (" + folder + ")"},
        {"", large, key, certificateNotRead + "larger than 1048576 bytes. (" + large + ")"},
        {"", fifo, key, certificateNotRead + "not a regular file. (" + fifo + ")"},
        {"", cert, fifo,
         "The SSL private key in your config could not be read: not a regular file. (" + fifo +
             ")"},
        {fifo, cert, key,
         "The dhparams file in your config could not be read: not a regular file. (" + fifo + ")"},
        {"", cert, encrypted,
         "The SSL private key in your config could not be read: it is encrypted, and the server "
         "has no pass phrase to give (write it without one: openssl pkey -in KEY -out PLAIN). (" +
             encrypted + ")"},
    };
    ServerConfig config;
    const ServerTLSContexts contexts(config, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dhParams + " " + c.certificate + " " + c.privateKey);
        try {
            EXPECT_NE(contexts.createTLSContext(c.dhParams, c.certificate, c.privateKey), nullptr);
            EXPECT_EQ(c.error, "");
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}
