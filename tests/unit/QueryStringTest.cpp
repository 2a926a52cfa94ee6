#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "foundation/QueryString.h"

namespace {

// The query of a request line as the request reader takes it: what follows the first "?" of
// the target, up to the space before the protocol.
std::string queryOf(std::string_view line) {
    const size_t question = line.find('?');
    if (question == std::string_view::npos) {
        return {};
    }
    line.remove_prefix(question + 1);
    return std::string(line.substr(0, line.find(' ')));
}

TEST(QueryString, PasswordParametersAreMaskedInRequestLinesAndReferers) {
    struct Case {
        const char* text;
        const char* logged;
    } cases[] = {
        {"GET /live?pass=hunter2 HTTP/1.1", "GET /live?pass=*** HTTP/1.1"},
        {"GET /live?user=a&password=p%20w&x=1 HTTP/1.1",
         "GET /live?user=a&password=***&x=1 HTTP/1.1"},
        {"GET /live?PASS=x&Password=y HTTP/1.0",
         "GET /live?PASS=***&Password=***"
         " HTTP/1.0"},
        {"GET /live?p%61ss=x HTTP/1.1", "GET /live?p%61ss=*** HTTP/1.1"},  // the name encoded
        {"GET /live?pass=&pass=a&pass HTTP/1.1", "GET /live?pass=***&pass=***&pass HTTP/1.1"},
        // A "#" is part of the query the reader takes: it neither ends a value nor hides the
        // parameters after it.
        {"GET /live?x=1#&pass=SECRET HTTP/1.1", "GET /live?x=1#&pass=*** HTTP/1.1"},
        {"GET /live?pass=SE#CRET&x=1 HTTP/1.1", "GET /live?pass=***&x=1 HTTP/1.1"},
        {"http://ref.example/page?pass=s#frag?pass=t", "http://ref.example/page?pass=***"},
        // White space around a name is trimmed by the reader.
        {"GET /live?pass\t=SECRET HTTP/1.1", "GET /live?pass\t=*** HTTP/1.1"},
        {"GET /live?x=1&\tPassword\x0b=SECRET HTTP/1.1",
         "GET /live?x=1&\tPassword\x0b=*** HTTP/1.1"},
        // Runs of "&" are one separator.
        {"GET /live?&&pass=SECRET&& HTTP/1.1", "GET /live?&&pass=***&& HTTP/1.1"},
        // A second "=" makes the reader skip the pair; it is masked all the same.
        {"GET /live?pass=a=b HTTP/1.1", "GET /live?pass=*** HTTP/1.1"},
        // Every query of the text.
        {"GET /a?pass=1 /b?password=2 HTTP/1.1", "GET /a?pass=*** /b?password=*** HTTP/1.1"},
        // Only whole parameter names, only in the query.
        {"GET /live?passage=1&mypass=2&passwords=3 HTTP/1.1",
         "GET /live?passage=1&mypass=2&passwords=3 HTTP/1.1"},
        {"GET /pass=1&pass=2 HTTP/1.1", "GET /pass=1&pass=2 HTTP/1.1"},
        {"GET /a?b=pass=1 HTTP/1.1", "GET /a?b=pass=1 HTTP/1.1"},
        {"-", "-"},
        {"", ""},
    };
    for (const Case& c : cases) {
        const std::string logged = redactPasswordParameters(c.text);
        EXPECT_EQ(logged, c.logged) << c.text;
        // Read from the logged line, every password the reader finds is the mask.
        HeaderMap params;
        parseQueryParameters(queryOf(logged), params);
        for (const char* name : {"pass", "password"}) {
            auto it = params.find(name);
            if (it != params.end()) {
                EXPECT_EQ(it->second, "***") << c.text;
            }
        }
    }
}

TEST(QueryString, ParametersAreReadAsTheHandlersSeeThem) {
    HeaderMap params;
    parseQueryParameters("Mount=%2Flive&&song=A+b%26c& pass\t=x=y&mode = updinfo &x#=1#", params);
    const HeaderMap expected = {
        {"mount", "/live"}, {"song", "A b&c"}, {"mode", "updinfo"}, {"x#", "1#"}};
    EXPECT_EQ(params, expected);
    EXPECT_EQ(queryParameterName(" PA%73s\t"), "pass");
    EXPECT_EQ(queryParameterName("%50ASS"), "Pass");  // decoded after lower-casing
}

}  // namespace
