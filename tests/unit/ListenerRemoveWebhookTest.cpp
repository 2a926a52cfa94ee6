/*
 * Checks the listener-remove webhook body: listenerRemoveForm maps a ListenerRemoveInfo to named
 * fields, and encodeForm joins them in name order.
 */
#include <gtest/gtest.h>

#include "client/FormEncoding.h"
#include "streaming/ListenerRemoveWebhook.h"

namespace {

ListenerRemoveInfo sample() {
    ListenerRemoveInfo info;
    info.listenerId = 42;
    info.durationSeconds = 17;
    info.peerAddress = "10.0.0.5";
    info.listenerCount = 3;
    info.mount = "/live";
    info.queryString = "a=1";
    info.localPort = 8000;
    info.localAddress = "127.0.0.1";
    info.title = "A & B";
    return info;
}

}  // namespace

// The body the request client sends: fields in name order, each form-encoded.
TEST(ListenerRemoveWebhook, BodyHoldsEveryFieldInNameOrder) {
    // In this encoding '_', '-', '.', '/', '?', '=' and '&' become percent escapes and a space
    // becomes '+', so the title 'A & B' arrives as A+%26+B.
    EXPECT_EQ(encodeForm(listenerRemoveForm(sample())),
              "action=listener%5Fremove&client=42&duration=17&ip=10%2E0%2E0%2E5"
              "&listener%2Dcount=3&mount=%2Flive%3Fa%3D1&port=8000"
              "&server=127%2E0%2E0%2E1&song=A+%26+B");
}

TEST(ListenerRemoveWebhook, MountWithoutQueryHasNoQuestionMark) {
    struct Case {
        std::string query;
        std::string mount;
    } cases[] = {{"", "/live"}, {"x=%20y", "/live?x=%20y"}, {"?", "/live??"}};
    for (const auto& c : cases) {
        ListenerRemoveInfo info = sample();
        info.queryString = c.query;
        EXPECT_EQ(listenerRemoveForm(info).at("mount"), c.mount) << c.query;
    }
}

TEST(ListenerRemoveWebhook, EmptyTitleAndLargeIdsAreSentAsTheyAre) {
    ListenerRemoveInfo info = sample();
    info.title.clear();
    // The largest uint64 value is printed in full decimal, and song stays present even when empty,
    // so all nine fields remain.
    info.listenerId = 18446744073709551615ull;
    auto form = listenerRemoveForm(info);
    EXPECT_EQ(form.at("song"), "");
    EXPECT_EQ(form.at("client"), "18446744073709551615");
    EXPECT_EQ(form.size(), 9u);
}
