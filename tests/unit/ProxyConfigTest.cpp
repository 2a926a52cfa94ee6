/*
 * Checks the no-proxy list of ProxyConfig. setNoProxy replaces the list with comma-split, trimmed
 * pieces and keeps empty pieces, and isNoProxyHost matches a host only when it equals one entry
 * exactly.
 */
#include <gtest/gtest.h>

#include "foundation/ConfigRecords.h"

TEST(ProxyConfig, NoProxyListSplitsAtEveryCommaAndTrims) {
    ProxyConfig proxy;
    proxy.noProxy = {"stale"};
    proxy.setNoProxy(" a.example , b.example,,c ");
    EXPECT_EQ(proxy.noProxy, (std::vector<std::string>{"a.example", "b.example", "", "c"}));
    proxy.setNoProxy("");
    // Even an empty setting gives one empty entry rather than an empty list.
    EXPECT_EQ(proxy.noProxy, (std::vector<std::string>{""}));
}

TEST(ProxyConfig, BypassIsAnExactCaseSensitiveMatch) {
    ProxyConfig proxy;
    proxy.setNoProxy("internal.example,127.0.0.1");
    EXPECT_TRUE(proxy.isNoProxyHost("internal.example"));
    EXPECT_TRUE(proxy.isNoProxyHost("127.0.0.1"));
    EXPECT_FALSE(proxy.isNoProxyHost("Internal.example"));
    EXPECT_FALSE(proxy.isNoProxyHost("a.internal.example"));
    EXPECT_FALSE(proxy.isNoProxyHost("127.0.0.1:8000"));
    EXPECT_FALSE(proxy.isNoProxyHost("other"));
}
