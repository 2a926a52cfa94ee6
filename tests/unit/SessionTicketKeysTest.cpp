// The process's session ticket keys: which key seals a ticket and which keys open one, across
// rotations.
#include <gtest/gtest.h>

#include <chrono>

#include "frontend/SessionTicketKeys.h"

namespace {

using Key = SessionTicketKeys::Key;
constexpr auto kLifetime = SessionTicketKeys::kLifetime;

TEST(SessionTicketKeysTest, ATicketOpensForItsLifetimeAcrossARotation) {
    SessionTicketKeys keys;
    const auto start = SessionTicketKeys::Clock::now();
    Key first;
    ASSERT_TRUE(keys.sealingKey(start, first));

    struct Case {
        const char* when;
        std::chrono::seconds after;
        bool opens;
        bool renew;
    };
    // A ticket sealed at the start is valid for one lifetime; its key is current for one
    // lifetime and the previous one for the next.
    const Case cases[] = {
        {"at once", std::chrono::seconds(0), true, false},
        {"just before the rotation", kLifetime - std::chrono::seconds(1), true, false},
        {"after the rotation", kLifetime + std::chrono::seconds(1), true, true},
        {"two lifetimes on", 2 * kLifetime + std::chrono::seconds(1), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        Key opened;
        bool renew = false;
        EXPECT_EQ(keys.openingKey(first.name, start + c.after, opened, renew), c.opens);
        if (c.opens) {
            EXPECT_EQ(renew, c.renew);
            EXPECT_EQ(opened.cipher, first.cipher);
            EXPECT_EQ(opened.mac, first.mac);
        }
    }
}

TEST(SessionTicketKeysTest, RotationMakesANewRandomKey) {
    SessionTicketKeys keys;
    const auto start = SessionTicketKeys::Clock::now();
    Key first, same, next;
    ASSERT_TRUE(keys.sealingKey(start, first));
    ASSERT_TRUE(keys.sealingKey(start + kLifetime / 2, same));
    EXPECT_EQ(same.name, first.name);
    ASSERT_TRUE(keys.sealingKey(start + kLifetime, next));
    EXPECT_NE(next.name, first.name);
    EXPECT_NE(next.cipher, first.cipher);
    EXPECT_NE(next.mac, first.mac);
}

TEST(SessionTicketKeysTest, AnUnknownNameOpensNothing) {
    SessionTicketKeys keys;
    Key key;
    bool renew = false;
    const std::array<unsigned char, 16> stranger{};
    EXPECT_FALSE(keys.openingKey(stranger, SessionTicketKeys::Clock::now(), key, renew));
}

TEST(SessionTicketKeysTest, AfterALongPauseOnlyTheNewKeyOpens) {
    // No handshake for more than a lifetime: the old key sealed nothing still valid.
    SessionTicketKeys keys;
    const auto start = SessionTicketKeys::Clock::now();
    Key first, later;
    ASSERT_TRUE(keys.sealingKey(start, first));
    ASSERT_TRUE(keys.sealingKey(start + 3 * kLifetime, later));
    Key opened;
    bool renew = false;
    EXPECT_FALSE(keys.openingKey(first.name, start + 3 * kLifetime, opened, renew));
    EXPECT_TRUE(keys.openingKey(later.name, start + 3 * kLifetime, opened, renew));
    EXPECT_FALSE(renew);
}

}  // namespace
