#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <mutex>
#include <span>

// The keys that seal TLS session tickets, one set for the whole process, so that a ticket made
// on one worker resumes on any other. They are random, made at the first handshake, held in
// memory only (never written anywhere) and replaced every kLifetime: a ticket is sealed with
// the current key and accepted under it or the one before it, so a ticket stays usable for its
// whole lifetime (kLifetime, which is also the session timeout of the server contexts) across a
// rotation, and a key stops opening anything one lifetime after it was retired.
//
// Threads: every worker's handshakes call in; mutex_ guards the keys and the rotation time and
// is held only to copy a key out.
class SessionTicketKeys {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kLifetime{7200};

    struct Key {
        std::array<unsigned char, 16> name{};
        std::array<unsigned char, 32> cipher{};  // AES-256-CBC
        std::array<unsigned char, 32> mac{};     // HMAC-SHA256
    };

    SessionTicketKeys() = default;
    ~SessionTicketKeys();
    SessionTicketKeys(const SessionTicketKeys&) = delete;
    SessionTicketKeys& operator=(const SessionTicketKeys&) = delete;

    // The process's keys.
    static SessionTicketKeys& instance();

    // OpenSSL's ticket key callback (SSL_CTX_set_tlsext_ticket_key_evp_cb), on the process's
    // keys.
    static int callback(SSL* ssl, unsigned char* keyName, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                        EVP_MAC_CTX* mac, int encrypt);

    // The key to seal a ticket with at `now`, rotating first when one is due; false when no
    // random key could be made (then no ticket is issued).
    bool sealingKey(Clock::time_point now, Key& out);
    // The key of that name when it still opens tickets at `now`; `renew` tells that it is the
    // previous one, so the client should get a ticket under the current key.
    bool openingKey(std::span<const unsigned char, 16> name, Clock::time_point now, Key& out,
                    bool& renew);

  private:
    // Under mutex_.
    void rotateIfDue(Clock::time_point now);

    std::mutex mutex_;
    std::array<Key, 2> keys_{};  // current, previous
    std::array<bool, 2> usable_{};
    Clock::time_point rotateAt_{};
    bool started_ = false;
};
