#include <gtest/gtest.h>

#include "client/LogSafeURL.h"

TEST(LogSafeURL, DropsCredentialsQueryAndFragment) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://example.com/auth", "http://example.com/auth"},
        {"https://user:secret@example.com:8443/hook?token=abc", "https://example.com:8443/hook"},
        {"HTTPS://u@h/p#frag", "HTTPS://h/p"},
        {"http://a@b@host?x=1", "http://host"},
        {"http://host/path/with@at?k=v", "http://host/path/with@at"},
        {"http://exa mple.com/x?pass=1", "http://exa mple.com/x"},
        {"not a url?pw=1", "not a url"},
        {"http://h/\"quoted\"\n", "http://h/\\\"quoted\\\"\\x0a"},
    };
    for (auto [in, out] : cases) {
        EXPECT_EQ(urlForLog(in), out) << in;
    }
}
