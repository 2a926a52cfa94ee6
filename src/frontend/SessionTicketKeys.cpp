#include "frontend/SessionTicketKeys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

namespace {

bool makeKey(SessionTicketKeys::Key& key) {
    const bool made = RAND_bytes(key.name.data(), static_cast<int>(key.name.size())) == 1 &&
                      RAND_bytes(key.cipher.data(), static_cast<int>(key.cipher.size())) == 1 &&
                      RAND_bytes(key.mac.data(), static_cast<int>(key.mac.size())) == 1;
    if (!made) {
        ERR_clear_error();
    }
    return made;
}

// The tickets' cipher, fetched once for the process. Named at every handshake instead
// (EVP_aes_256_cbc), it is looked up again in the provider store, under a lock that every
// worker's handshakes share.
const EVP_CIPHER* ticketCipher() {
    static const EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    return fetched != nullptr ? fetched : EVP_aes_256_cbc();
}

void forget(SessionTicketKeys::Key& key) {
    OPENSSL_cleanse(&key, sizeof key);
}

bool setMacKey(EVP_MAC_CTX* mac, SessionTicketKeys::Key& key) {
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.mac.data(), key.mac.size()),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    return EVP_MAC_CTX_set_params(mac, params) == 1;
}

}  // namespace

SessionTicketKeys::~SessionTicketKeys() {
    for (Key& key : keys_) {
        forget(key);
    }
}

SessionTicketKeys& SessionTicketKeys::instance() {
    static SessionTicketKeys keys;
    return keys;
}

void SessionTicketKeys::rotateIfDue(Clock::time_point now) {
    if (started_ && now < rotateAt_) {
        return;
    }
    // The retiring key still opens the tickets it sealed until they expire; after a pause of
    // more than a lifetime without rotation it sealed nothing that is still valid.
    const bool keepPrevious = started_ && now < rotateAt_ + kLifetime;
    keys_[1] = keys_[0];
    usable_[1] = keepPrevious && usable_[0];
    usable_[0] = makeKey(keys_[0]);
    rotateAt_ = now + kLifetime;
    started_ = true;
}

bool SessionTicketKeys::sealingKey(Clock::time_point now, Key& out) {
    std::lock_guard lock(mutex_);
    rotateIfDue(now);
    if (!usable_[0]) {
        return false;
    }
    out = keys_[0];
    return true;
}

bool SessionTicketKeys::openingKey(std::span<const unsigned char, 16> name, Clock::time_point now,
                                   Key& out, bool& renew) {
    std::lock_guard lock(mutex_);
    rotateIfDue(now);
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (usable_[i] && std::memcmp(keys_[i].name.data(), name.data(), name.size()) == 0) {
            out = keys_[i];
            renew = i != 0;
            return true;
        }
    }
    return false;
}

int SessionTicketKeys::callback(SSL*, unsigned char* keyName, unsigned char* iv,
                                EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, int encrypt) {
    SessionTicketKeys& keys = instance();
    Key key;
    int result = 0;
    if (encrypt != 0) {
        // 0: no ticket this time; the session can still resume from the shared cache.
        if (keys.sealingKey(Clock::now(), key) &&
            RAND_bytes(iv, EVP_CIPHER_get_iv_length(ticketCipher())) == 1 &&
            EVP_EncryptInit_ex(cipher, ticketCipher(), nullptr, key.cipher.data(), iv) == 1 &&
            setMacKey(mac, key)) {
            std::memcpy(keyName, key.name.data(), key.name.size());
            result = 1;
        }
    } else {
        bool renew = false;
        // 0: a key no longer (or never) ours, or one that cannot be set up: the handshake goes
        // on as a full one.
        if (keys.openingKey(std::span<const unsigned char, 16>(keyName, 16), Clock::now(), key,
                            renew)) {
            const bool ready =
                EVP_DecryptInit_ex(cipher, ticketCipher(), nullptr, key.cipher.data(), iv) == 1 &&
                setMacKey(mac, key);
            result = ready ? (renew ? 2 : 1) : 0;
        }
    }
    forget(key);
    if (result == 0) {
        ERR_clear_error();
    }
    return result;
}
