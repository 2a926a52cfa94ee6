#include "foundation/PasswordHash.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <boost/algorithm/string.hpp>

#include "foundation/Base64.h"

namespace {

constexpr std::string_view kSaltAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
constexpr unsigned kIterations = 390000;
constexpr std::string_view kScheme = "pbkdf2_sha256";

uint32_t randomWord() {
    uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
        throw std::runtime_error("random source failed");
    }
    return v;
}

std::string pbkdf2(const std::string& password, const std::string& salt, unsigned iterations) {
    unsigned char key[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                      sizeof key, key);
    return std::string(reinterpret_cast<const char*>(key), sizeof key);
}

}  // namespace

std::string hashPasswordWithSalt(const std::string& password, const std::string& salt,
                                 unsigned iterations) {
    return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + salt + "$" +
           base64Encode(pbkdf2(password, salt, iterations));
}

std::string hashPassword(const std::string& password) {
    // ceil(128 / log2(62)) characters, each drawn uniformly by rejection.
    constexpr size_t kSaltLength = 22;
    constexpr uint32_t kBucket = 4294967295u / 62;
    std::string salt;
    while (salt.size() < kSaltLength) {
        uint32_t index = randomWord() / kBucket;
        if (index < kSaltAlphabet.size()) {
            salt.push_back(kSaltAlphabet[index]);
        }
    }
    return hashPasswordWithSalt(password, salt, kIterations);
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool isPasswordHash(std::string_view configured) {
    return configured.size() > kScheme.size() && configured.starts_with(kScheme) &&
           configured[kScheme.size()] == '$';
}

bool verifyPassword(const std::string& configured, const std::string& given) {
    // A hash of the empty text (an unset variable in a provisioning script) admits nobody.
    if (configured.empty() || given.empty()) {
        return false;
    }
    if (isPasswordHash(configured)) {
        std::vector<std::string> parts;
        boost::split(parts, configured, boost::is_any_of("$"));
        if (parts.size() != 4) {
            return false;
        }
        unsigned long iterations = 0;
        try {
            iterations = std::stoul(parts[1]);
        } catch (const std::exception&) {
            return false;
        }
        if (iterations == 0 || iterations > 10000000) {
            return false;
        }
        return constantTimeEquals(hashPasswordWithSalt(given, parts[2], iterations), configured);
    }
    return constantTimeEquals(configured, given);
}
