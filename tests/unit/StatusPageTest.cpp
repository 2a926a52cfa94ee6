/*
 * Tests the status page by building three server snapshots and rendering each one. The snapshots
 * are an empty server, an ordinary station with a hidden mount and a mono mount, and a hostile one
 * whose sources send markup, quotes, control bytes and script URLs. For each snapshot,
 * statusPageData makes the template data and Jinja2 renders the shipped template from it. The test
 * then requires that both TemplateRenderer on that data and StatusPage on the raw snapshot give
 * exactly Jinja2's text. The hostile page is also written to a temporary file, checked with
 * xmllint and queried with XPath to confirm escaping, byte replacement and which URLs become
 * links. Last, hasWebScheme is checked against URLs that must pass and URLs that must fail.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Jinja2Oracle.h"
#include "TempDirectory.h"
#include "ToolOutput.h"
#include "admin/StatusDocuments.h"
#include "admin/StatusPage.h"

using json = nlohmann::json;

namespace {

// The path is joined to ZORVIK_SOURCE_DIR by string-literal concatenation, so that macro must
// expand to a string literal.
const std::string kTemplatePath = ZORVIK_SOURCE_DIR "/templates/icecast-status.html";

std::string readTemplate() {
    // Binary mode keeps the bytes unchanged; a file that cannot be read gives an empty string,
    // which the first test rejects.
    std::ifstream in(kTemplatePath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each mount gets default settings, four listeners and a fixed start time, with its request fields
// parsed from the given headers.
SourceStatus source(const std::string& mount, const HeaderMap& headers, const std::string& title) {
    SourceStatus s;
    s.mount = mount;
    s.settings = MountStatusSettings{};
    s.request = SourceRequestFields::fromHeaders(headers);
    s.title = title;
    s.listeners = 4;
    s.streamStart = 1709622489LL * 10000000;
    return s;
}

ServerStatus withSources(std::vector<SourceStatus> sources) {
    ServerStatus status;
    status.hostname = "radio.example";
    status.linkHost = "radio.example";
    status.sources = std::move(sources);
    return status;
}

// What a station normally shows: every field set, one mount with an empty title and a mono
// stream, one hidden mount.
ServerStatus ordinary() {
    SourceStatus live = source("/live",
                               {{"content-type", "audio/mpeg"},
                                {"ice-name", "Zorvik One"},
                                {"ice-description", "Music all day"},
                                {"ice-genre", "Jazz"},
                                {"ice-url", "https://one.example/"}},
                               "Artist - Song");
    SourceStatus talk = source("/talk", {{"content-type", "audio/aac"}}, "");
    talk.channels = 1;
    talk.samplerate = 22050;
    talk.bitrate = 32;
    SourceStatus hidden = source("/hidden", {}, "secret");
    // source() filled in settings, so it is set before it is dereferenced here.
    hidden.settings->hidden = true;
    return withSources({live, talk, hidden});
}

// A source that tries markup, quotes, scripts in links and bytes XML does not allow.
ServerStatus hostile() {
    return withSources({
        source("/a&b<c>",
               {{"ice-name", "A&B <script>alert(1)</script>"},
                {"ice-description", "it's \"quoted\""},
                {"ice-genre", "caf\xE9\x01"},
                {"ice-url", "javascript:alert(document.cookie)"},
                {"content-type", "audio/mpeg\"><x y='"}},
               "He said \"hi\" <b>& 'bye'\x0C"),
        source("/upper", {{"ice-url", "HTTPS://Upper.example/path?a=1&b=2"}}, "x"),
        source("/spaced", {{"ice-url", " javascript:alert(2)"}}, "y"),
    });
}

}  // namespace

// Our renderer and Jinja2 produce the same page from the same data.
TEST(StatusPage, ShippedTemplateMatchesJinja2) {
    const std::string text = readTemplate();
    ASSERT_FALSE(text.empty());
    const std::vector<std::pair<std::string, ServerStatus>> snapshots = {
        {"no mount", ServerStatus{}}, {"ordinary", ordinary()}, {"hostile", hostile()}};
    json cases = json::array();
    for (const auto& [name, status] : snapshots) {
        // Each case carries the whole template text, so Jinja2 renders exactly the file that
        // StatusPage loads from kTemplatePath.
        cases.push_back({{"template", text}, {"data", statusPageData(status)}});
    }
    // One call renders every case; result i belongs to case i and holds ok, error and text.
    json results = renderWithJinja2(cases);
    ASSERT_EQ(results.size(), cases.size());
    const TemplateRenderer renderer = statusPageRenderer();
    StatusPage page(kTemplatePath);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(snapshots[i].first);
        ASSERT_TRUE(results[i]["ok"].get<bool>()) << results[i]["error"];
        EXPECT_EQ(renderer.render(text, cases[i]["data"]), results[i]["text"].get<std::string>());
        // StatusPage goes from the snapshot itself, so its own call to build the data is covered
        // too.
        EXPECT_EQ(page.render(snapshots[i].second), results[i]["text"].get<std::string>());
    }
}

// The page is served as text/xml: it must be well-formed XHTML whatever the sources send,
// show their text as text, and link only web URLs.
TEST(StatusPage, WellFormedAndEscaped) {
    TempDirectory dir("zorvik-status-page");
    StatusPage page(kTemplatePath);
    const std::string hostilePage = page.render(hostile());
    const std::string file = (dir.path() / "page.xhtml").string();
    // The temporary stream is flushed and closed at the end of this statement, before xmllint
    // reads the file.
    std::ofstream(file, std::ios::binary) << hostilePage;
    ToolOutput lint = runTool({"xmllint", "--noout", file});
    ASSERT_EQ(lint.exitStatus, 0) << lint.text << hostilePage;

    // local-name() matches elements whatever their namespace, so the queries need no XHTML
    // namespace binding.
    EXPECT_EQ(xpath(file, "count(//*[local-name()='script'])"), "0");
    EXPECT_EQ(xpath(file, "count(//*[local-name()='h2'])"), "3");
    EXPECT_EQ(xpath(file, "string(//*[local-name()='h2'][1])"), "Mount point /a&b<c>");
    EXPECT_EQ(xpath(file, "string(//*[local-name()='th'][.='Stream name'][1]/../*[2])"),
              "A&B <script>alert(1)</script>");
    EXPECT_EQ(xpath(file, "string(//*[local-name()='th'][.='Currently playing'][1]/../*[2])"),
              "He said \"hi\" <b>& 'bye'");
    // The byte 0xE9 alone is not UTF-8 and must come back as U+FFFD, while the control byte 0x01
    // must be gone, as 0x0C is from the title.
    EXPECT_EQ(xpath(file, "string(//*[local-name()='th'][.='Genre'][1]/../*[2])"),
              "caf\xEF\xBF\xBD");
    // The script URLs are shown, never linked; the web URL in capitals is linked.
    EXPECT_EQ(xpath(file, "count(//*[local-name()='a'][contains(@href, 'javascript')])"), "0");
    EXPECT_EQ(xpath(file, "string(//*[local-name()='th'][.='Stream URL'][1]/../*[2])"),
              "javascript:alert(document.cookie)");
    EXPECT_EQ(
        xpath(file, "count(//*[local-name()='a'][@href='HTTPS://Upper.example/path?a=1&b=2'])"),
        "1");
    // Every mount has its listen link.
    EXPECT_EQ(xpath(file,
                    "count(//*[local-name()='a'][starts-with(@href, 'http://radio.example/')]"
                    "[.=@href])"),
              "3");

    const std::string emptyFile = (dir.path() / "empty.xhtml").string();
    std::ofstream(emptyFile, std::ios::binary) << page.render(ServerStatus{});
    EXPECT_EQ(runTool({"xmllint", "--noout", emptyFile}).exitStatus, 0);
    EXPECT_EQ(xpath(emptyFile, "count(//*[local-name()='h2'])"), "0");
}

TEST(StatusPage, HasWebScheme) {
    for (const char* url :
         {"http://a.example/", "https://a.example/", "HTTP://A", "hTtPs:x", "http:"}) {
        EXPECT_TRUE(hasWebScheme(url)) << url;
    }
    for (const char* url :
         {"", "javascript:alert(1)", " http://a", "http", "//a.example/", "ftp://a", "https ://a",
          "ht\ttp://a", "data:text/html,x", "vbscript:x", "httpx://a", "/relative:path"}) {
        EXPECT_FALSE(hasWebScheme(url)) << url;
    }
}
