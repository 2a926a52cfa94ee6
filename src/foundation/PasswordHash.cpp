/*
 * Makes and checks PBKDF2-HMAC-SHA256 password hashes written as
 * "pbkdf2_sha256$iterations$salt$base64(32-byte key)". hashPassword draws a random salt and hashes
 * with kIterations. verifyPassword reads the iterations and salt back out of the configured text,
 * hashes the given password the same way and compares the whole text in constant time, so only
 * that exact printed form can match; a configured text that is not a hash is compared as a plain
 * password. configuredPassword and passwordHashFault prepare and explain configured text: the
 * first trims white space from hashes only, the second names the first reason a written hash could
 * never match.
 */
#include "foundation/PasswordHash.h"

#include <algorithm>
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
// Used only for new hashes; verification uses the count written in the hash, up to
// kMostPasswordHashIterations.
constexpr unsigned kIterations = 390000;
constexpr std::string_view kScheme = "pbkdf2_sha256";

// A failed random source throws rather than returning zero, so hashPassword never builds a salt
// from unfilled bytes.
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

// For salt "abc" and 1000 iterations the result is "pbkdf2_sha256$1000$abc$" followed by 44 base64
// characters, the padded encoding of the 32-byte key.
std::string hashPasswordWithSalt(const std::string& password, const std::string& salt,
                                 unsigned iterations) {
    return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + salt + "$" +
           base64Encode(pbkdf2(password, salt, iterations));
}

std::string hashPassword(const std::string& password) {
    // ceil(128 / log2(62)) characters, each drawn uniformly by rejection.
    constexpr size_t kSaltLength = 22;
    // 4294967295 / 62 is 69273666, so each index from 0 to 61 covers exactly 69273666 words; only
    // the last four words give index 62, which is rejected and drawn again.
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

// Returns early on unequal lengths; for equal lengths CRYPTO_memcmp takes the same time wherever
// the bytes differ.
bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// "pbkdf2_sha256" alone, or followed by anything but '$', is not a hash.
bool isPasswordHash(std::string_view configured) {
    return configured.size() > kScheme.size() && configured.starts_with(kScheme) &&
           configured[kScheme.size()] == '$';
}

namespace {

constexpr std::string_view kHashStart = "pbkdf2_sha256$";
constexpr std::string_view kWhiteSpace = " \t\r\n";

}  // namespace

// Matches anywhere in the text, so a hash with a prefix copied before it still counts;
// passwordHashFault then reports that prefix.
bool holdsPasswordHash(std::string_view written) {
    return written.find(kHashStart) != std::string_view::npos;
}

// A plain password keeps its spaces exactly as written; only text holding a hash is trimmed, at
// both ends.
std::string configuredPassword(std::string_view written) {
    if (!holdsPasswordHash(written)) {
        return std::string(written);
    }
    written.remove_prefix(std::min(written.find_first_not_of(kWhiteSpace), written.size()));
    written.remove_suffix(written.size() - (written.find_last_not_of(kWhiteSpace) + 1));
    return std::string(written);
}

namespace {

struct HashFields {
    unsigned long iterations = 0;
    std::string salt;
    std::string fault;  // empty when the fields are usable
};

// Accepts + and / as well as the letters and digits hashPassword draws from.
bool isSaltCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// The verifier re-makes the hash text from the iterations and salt and compares the whole
// text, so only the exact form hashPassword prints can ever match.
HashFields readHashFields(std::string_view configured) {
    HashFields fields;
    if (std::any_of(configured.begin(), configured.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == '\x7f'; })) {
        fields.fault = "it holds white space or a control character (a line break copied with it?)";
        return fields;
    }
    std::vector<std::string> parts;
    boost::split(parts, configured, boost::is_any_of("$"));
    if (parts.size() != 4) {
        fields.fault = "it has " + std::to_string(parts.size()) +
                       " fields separated by \"$\" where a hash has 4";
        return fields;
    }
    const std::string& count = parts[1];
    // At most eight digits and no leading zero, so stoul cannot overflow or throw, and "0100" is
    // refused.
    const bool digits =
        !count.empty() && count.size() <= 8 && count[0] != '0' &&
        std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; });
    fields.iterations = digits ? std::stoul(count) : 0;
    if (fields.iterations == 0 || fields.iterations > kMostPasswordHashIterations) {
        fields.fault = "its iteration count is not a whole number from 1 to " +
                       std::to_string(kMostPasswordHashIterations);
        return fields;
    }
    fields.salt = parts[2];
    if (fields.salt.empty() ||
        !std::all_of(fields.salt.begin(), fields.salt.end(), isSaltCharacter)) {
        fields.fault = "its salt is empty or holds characters other than letters, digits, + and /";
        return fields;
    }
    std::string key;
    // Encoding the key again must give the same text, so any other spelling of the same bytes is
    // refused.
    if (!base64DecodeStrict(parts[3], key) || key.size() != 32 || base64Encode(key) != parts[3]) {
        fields.fault = "its last field is not the base64 text of a 32-byte key";
    }
    return fields;
}

}  // namespace

std::string passwordHashFault(std::string_view written) {
    const std::string configured = configuredPassword(written);
    if (!isPasswordHash(configured)) {
        return "there is text before \"pbkdf2_sha256$\" (the \"Hash: \" of the prompt, or a "
               "quote, copied with it?)";
    }
    // Checked in order: white space, field count, iterations, salt, key; only the first fault is
    // reported.
    const HashFields fields = readHashFields(configured);
    if (!fields.fault.empty()) {
        return fields.fault;
    }
    // An empty password never matches, so neither does its hash: a door nobody can open,
    // most likely hashed from a script's variable that was not set.
    if (constantTimeEquals(
            hashPasswordWithSalt("", fields.salt, static_cast<unsigned>(fields.iterations)),
            configured)) {
        return "it is the hash of an empty password, which never matches";
    }
    return {};
}

// A configured hash with any fault rejects every password rather than being compared as plain
// text.
bool verifyPassword(const std::string& configured, const std::string& given) {
    // A hash of the empty text (an unset variable in a provisioning script) admits nobody.
    if (configured.empty() || given.empty()) {
        return false;
    }
    if (isPasswordHash(configured)) {
        const HashFields fields = readHashFields(configured);
        if (!fields.fault.empty()) {
            return false;
        }
        return constantTimeEquals(hashPasswordWithSalt(given, fields.salt, fields.iterations),
                                  configured);
    }
    return constantTimeEquals(configured, given);
}
