/*
 * Checks TemplateRenderer against Jinja2 and against its own rules. The table test builds one JSON
 * array of template and data pairs from kCases plus the shipped error pages. It hands the array to
 * renderWithJinja2 in a single call and compares each result, by index, with
 * TemplateRenderer::render, so the case order and extraNames must stay aligned. The other tests
 * fix behaviour that Jinja2 cannot judge: JSON printing of non-strings, error kind with line and
 * column, non-UTF-8 keys, callbacks, nesting limits, and one parsed template rendered from several
 * threads.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Jinja2Oracle.h"
#include "foundation/MarkupText.h"
#include "frontend/TemplateRenderer.h"

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Reads the whole file in binary mode so line endings reach the renderer unchanged; a file that
// cannot be opened yields an empty string, which the assert at the caller turns into a failure.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// name labels failures through SCOPED_TRACE; data is JSON text parsed when the test runs, so it
// must be valid JSON or json::parse throws before anything renders.
struct Case {
    const char* name;
    const char* tmpl;
    const char* data;
};

// Each case is rendered by our renderer and by Jinja2 with the same data; the texts must match.
const Case kCases[] = {
    {"plain text", "no tags at all\n", "{}"},
    {"lone braces stay text", "a { b } {x} }} %}", "{}"},
    {"string variable", "Hello {{ name }}!", R"({"name": "World"})"},
    {"numbers", "{{ i }} {{ f }} {{ neg }} {{ 3 }} {{ 2.5 }}", R"({"i": 42, "f": 1.5, "neg": -7})"},
    {"utf-8 passes through", "{{ t }}", R"({"t": "Grüße – ☃"})"},
    {"dotted access", "{{ a.b.c }}/{{ a.list.1 }}",
     R"({"a": {"b": {"c": "deep"}, "list": [1, 2]}})"},
    {"subscripts", R"({{ s["ice-bitrate"] }} {{ l[0] }} {{ l[2]["k"] }} {{ s['x'] }})",
     R"({"s": {"ice-bitrate": 128, "x": "y"}, "l": ["zero", 1, {"k": "v"}]})"},
    {"subscript by variable", "{{ m[key] }}", R"({"m": {"a": "A"}, "key": "a"})"},
    {"string literals and escapes", R"({{ "dq" }} {{ 'sq' }} {{ "a\"b" }})", "{}"},
    {"comments vanish", "a{# a comment {{ x }} #}b{# multi\nline #}c", "{}"},
    {"if true", "{% if flag %}yes{% endif %}", R"({"flag": true})"},
    {"if false with else", "{% if flag %}yes{% else %}no{% endif %}", R"({"flag": false})"},
    {"elif chain",
     "{% for n in ns %}{% if n == 1 %}one{% elif n == 2 %}two{% else %}many{% endif %},"
     "{% endfor %}",
     R"({"ns": [1, 2, 3]})"},
    {"else if chain (inja spelling)",
     "{% for n in ns %}{% if n < 2 %}small{% else if n < 10 %}mid{% else %}big{% endif %} "
     "{% endfor %}",
     R"({"ns": [1, 5, 50]})"},
    {"comparisons",
     "{% if 1 == 1 and 1 != 2 and 1 < 2 and 2 <= 2 and 3 > 2 and 3 >= 3 and a == \"x\" %}all"
     "{% endif %}|"
     "{% if 2 > 1 %}T{% endif %}{% if \"b\" < \"a\" %}X{% endif %}{% if 1 == 1.0 %}E{% endif %}",
     R"({"a": "x"})"},
    {"boolean logic",
     "{% if a and not b %}1{% endif %}{% if b or a %}2{% endif %}{% if not (a and b) %}3{% endif %}"
     "{% if b or not a %}X{% endif %}{% if not not a %}4{% endif %}",
     R"({"a": true, "b": false})"},
    {"truthiness",
     "{% if zero %}X{% endif %}{% if one %}1{% endif %}{% if empty %}X{% endif %}"
     "{% if text %}2{% endif %}{% if nothing %}X{% endif %}{% if list %}3{% endif %}"
     "{% if nolist %}X{% endif %}{% if obj %}4{% endif %}{% if noobj %}X{% endif %}",
     R"({"zero": 0, "one": 1, "empty": "", "text": "t", "nothing": null, "list": [0],
         "nolist": [], "obj": {"a": 1}, "noobj": {}})"},
    {"for over array with loop variables",
     "{% for x in xs %}{{ loop.index }}:{{ loop.index1 }}:{{ x }}"
     "{% if loop.is_first %}[first]{% endif %}{% if loop.is_last %}[last]{% endif %} {% endfor %}",
     R"({"xs": ["a", "b", "c"]})"},
    {"for over empty array", "[{% for x in xs %}{{ x }}{% endfor %}]", R"({"xs": []})"},
    {"nested loops keep their own loop",
     "{% for r in rows %}{% for c in r %}{{ loop.index }}{{ c }}{% endfor %}/{{ loop.index }};"
     "{% endfor %}",
     R"({"rows": [["a", "b"], ["c"]]})"},
    {"loop variable shadows data", "{{ x }}{% for x in xs %}{{ x }}{% endfor %}{{ x }}",
     R"({"x": "out", "xs": ["in1", "in2"]})"},
    {"for over object in key order",
     "{% for k, v in o %}{{ k }}={{ v }}{% if not loop.is_last %}&{% endif %}{% endfor %}",
     R"({"o": {"b": 2, "a": 1, "c": 3}})"},
    {"for over array literal", "{% for x in [1, \"two\", 3] %}{{ x }} {% endfor %}", "{}"},
    {"html_encode", "{{ html_encode(t) }}", R"({"t": "<a href=\"x\">Tom & Jerry's</a> ü"})"},
    {"html_encode as filter", "{{ t | html_encode }}", R"({"t": "a<b"})"},
    {"length, upper, lower",
     "{{ length(xs) }} {{ length(s) }} {{ length(o) }} {{ upper(s) }} {{ lower(\"MiXeD\") }} "
     "{{ s | upper }} {{ xs | length }}",
     R"({"xs": [1, 2, 3], "s": "abc", "o": {"a": 1}})"},
    {"default",
     "{{ default(missing, \"fallback\") }} {{ default(present, \"fallback\") }} "
     "{{ default(a.missing.deeper, 7) }}",
     R"({"present": "here", "a": {}})"},
    {"exists and existsIn",
     "{% if exists(\"a.b\") %}1{% endif %}{% if exists(\"a.c\") %}X{% endif %}"
     "{% if exists(\"nope\") %}X{% endif %}{% if existsIn(a, \"b\") %}2{% endif %}"
     "{% if existsIn(a, \"z\") %}X{% endif %}",
     R"({"a": {"b": 0}})"},
    {"in operator",
     "{% if 2 in xs %}1{% endif %}{% if 9 in xs %}X{% endif %}{% if \"k\" in o %}2{% endif %}"
     "{% if \"ell\" in s %}3{% endif %}",
     R"({"xs": [1, 2], "o": {"k": 1}, "s": "hello"})"},
    {"whitespace control",
     "<ul>\n  {%- for x in xs %}\n  <li>{{- x -}}  </li>\n  {%- endfor %}\n</ul>\n"
     "a  {#- gone -#}  b {{- \" c \" -}} d",
     R"({"xs": [1, 2]})"},
    {"whitespace without control is kept",
     "<ul>\n{% for x in xs %}\n  <li>{{ x }}</li>\n{% endfor %}\n</ul>\n", R"({"xs": [1, 2]})"},
    {"status page shape",
     "{% for stream in streams %}<tr><td>{{ html_encode(stream.mount) }}</td>"
     "<td>{{ stream.listeners }}</td><td>{{ stream[\"ice-bitrate\"] }}</td>"
     "<td>{% if stream.title != \"\" %}{{ html_encode(stream.title) }}{% else %}-{% endif %}</td>"
     "</tr>\n{% endfor %}{% if length(streams) == 0 %}No streams{% endif %}",
     R"({"streams": [{"mount": "/a&b", "listeners": 3, "ice-bitrate": 128, "title": "<i>x</i>"},
                     {"mount": "/live", "listeners": 0, "ice-bitrate": 64, "title": ""}]})"},
};

TEST(TemplateRenderer, MatchesJinja2OnTable) {
    json cases = json::array();
    for (const Case& c : kCases) {
        cases.push_back({{"template", c.tmpl}, {"data", json::parse(c.data)}});
    }
    // The error pages as shipped (the status page has its own test).
    std::vector<std::string> extraNames;
    for (const char* file :
         {"400.html", "401.html", "403_maxlisteners.html", "404.html", "503.html"}) {
        std::string text = readFile(fs::path(ZORVIK_SOURCE_DIR) / "templates" / file);
        ASSERT_FALSE(text.empty()) << file;
        cases.push_back({{"template", text}, {"data", json::object()}});
        extraNames.push_back(file);
    }

    // A single Jinja2 run covers every case; results[i] carries ok, error and text for cases[i].
    json results = renderWithJinja2(cases);
    // Guards the indexing below: results are matched to cases purely by position.
    ASSERT_EQ(results.size(), cases.size());

    // One renderer serves every case, so state left by one render must not change the next.
    TemplateRenderer renderer;
    for (size_t i = 0; i < cases.size(); ++i) {
        // The first std::size(kCases) entries take their names from the table and the rest from
        // extraNames; with N table cases, index N is named "400.html".
        std::string name =
            i < std::size(kCases) ? kCases[i].name : extraNames[i - std::size(kCases)];
        SCOPED_TRACE(name);
        // If Jinja2 itself rejects a case, the case is invalid and there is nothing to compare.
        ASSERT_TRUE(results[i]["ok"].get<bool>()) << results[i]["error"];
        std::string ours;
        // A TemplateError is recorded and the loop continues, so one broken case does not hide the
        // results of the others.
        try {
            ours = renderer.render(cases[i]["template"].get<std::string>(), cases[i]["data"]);
        } catch (const TemplateError& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        EXPECT_EQ(ours, results[i]["text"].get<std::string>());
    }
}

// Where inja and Jinja2 print differently, the server's templates were written for inja:
// booleans, null and containers print as JSON.
TEST(TemplateRenderer, NonStringValuesPrintAsJson) {
    TemplateRenderer r;
    json data = json::parse(R"({"t": true, "n": null, "a": [1, "x"], "o": {"k": 1}})");
    // The comparison 1 == 2 yields a boolean, which prints as false the same way t prints as true.
    EXPECT_EQ(r.render("{{ t }} {{ n }} {{ a }} {{ o }} {{ 1 == 2 }}", data),
              R"(true null [1,"x"] {"k":1} false)");
}

TEST(TemplateRenderer, HtmlEncodeEscapesExactlyFiveCharacters) {
    // Only the five characters < > & " ' are replaced; the non-ASCII text and the control byte
    // pass through untouched.
    EXPECT_EQ(htmlEscape("<a&\"'>ü\x01"), "&lt;a&amp;&quot;&apos;&gt;ü\x01");
    TemplateRenderer r;
    try {
        r.render("line\n  {{ html_encode(n) }}", json{{"n", 5}});
        FAIL() << "a number reached html_encode";
    } catch (const TemplateError& e) {
        EXPECT_EQ(e.kind(), TemplateError::Kind::Render);
        EXPECT_EQ(e.line(), 2u);
        EXPECT_EQ(e.column(), 6u);
        // The message carries the JSON library's own type error text.
        EXPECT_NE(e.message().find("type must be string"), std::string::npos) << e.message();
    }
}

TEST(TemplateRenderer, ErrorsCarryLineAndColumn) {
    // Each entry gives the template, the expected 1-based position, the error kind and a fragment
    // the message must contain.
    struct ErrorCase {
        const char* tmpl;
        size_t line, column;
        TemplateError::Kind kind;
        const char* messagePart;
    };
    const ErrorCase cases[] = {
        {"abc {{ x", 1, 5, TemplateError::Kind::Syntax, "unclosed"},
        {"a\n{% if x %}\nyes\n", 2, 1, TemplateError::Kind::Syntax, "unclosed {% if %}"},
        {"a\n\n  {% for x in xs %}{{ x }}", 3, 3, TemplateError::Kind::Syntax,
         "unclosed {% for %}"},
        {"x {# open comment", 1, 3, TemplateError::Kind::Syntax, "unclosed comment"},
        {"ok\n{% endif %}", 2, 1, TemplateError::Kind::Syntax, "unexpected {% endif %}"},
        {"{% for x in xs %}{% endif %}", 1, 18, TemplateError::Kind::Syntax,
         "unexpected {% endif %}"},
        {"{% if a %}{% else %}{% elif b %}{% endif %}", 1, 21, TemplateError::Kind::Syntax,
         "unexpected {% elif %}"},
        {"{{ nope(1) }}", 1, 4, TemplateError::Kind::Syntax, "unknown function 'nope'"},
        {"{{ html_encode(a, b) }}", 1, 4, TemplateError::Kind::Syntax, "takes 1 argument"},
        {"{{ a b }}", 1, 6, TemplateError::Kind::Syntax, "expected '}}'"},
        {"{{ (a }}", 1, 7, TemplateError::Kind::Syntax, "expected ')'"},
        {"{{ }}", 1, 4, TemplateError::Kind::Syntax, "expected an expression"},
        {"{{ \"open }}", 1, 4, TemplateError::Kind::Syntax, "unterminated string"},
        {"{% while x %}", 1, 4, TemplateError::Kind::Syntax, "unknown statement"},
        {"{% for in xs %}{% endfor %}", 1, 8, TemplateError::Kind::Syntax, "loop variable"},
        {"{% for x xs %}{% endfor %}", 1, 10, TemplateError::Kind::Syntax, "expected 'in'"},
        {"{{ a == }}", 1, 9, TemplateError::Kind::Syntax, "unexpected"},
        {"{{ a.}}", 1, 6, TemplateError::Kind::Syntax, "member name"},
        {"line one\n   {{ missing }}", 2, 7, TemplateError::Kind::MissingData,
         "variable 'missing' not found"},
        {"{{ s.nested.deeper }}", 1, 4, TemplateError::Kind::MissingData,
         "variable 's.nested.deeper' not found"},
        {"{{ xs.5 }}", 1, 4, TemplateError::Kind::MissingData, "not found"},
        {"{{ s[\"no\"] }}", 1, 4, TemplateError::Kind::MissingData, "not found"},
        {"{% if missing == 1 %}{% endif %}", 1, 7, TemplateError::Kind::MissingData,
         "variable 'missing' not found"},
        {"{% for x in s %}{% endfor %}", 1, 13, TemplateError::Kind::Render, "array"},
        {"{{ upper(xs) }}", 1, 4, TemplateError::Kind::Render, "needs a string"},
        {"{% if s < 1 %}{% endif %}", 1, 9, TemplateError::Kind::Render, "cannot order"},
    };
    TemplateRenderer r;
    // s is an object whose nested member is a number, so s.nested.deeper fails while descending;
    // xs has one element, so xs.5 is missing; iterating the object s with a single loop variable
    // is a render error.
    json data = json::parse(R"({"s": {"nested": 1}, "xs": [1]})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpl);
        try {
            r.render(c.tmpl, data);
            ADD_FAILURE() << "no error";
        } catch (const TemplateError& e) {
            EXPECT_EQ(e.line(), c.line) << e.what();
            EXPECT_EQ(e.column(), c.column) << e.what();
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_NE(e.message().find(c.messagePart), std::string::npos) << e.what();
            // Besides the separate accessors, the text of what() must mention the line as "line
            // N".
            EXPECT_NE(std::string(e.what()).find("line " + std::to_string(c.line)),
                      std::string::npos);
        }
    }
}

// Keys that are not UTF-8 (a subscript in a template, a value in the data) are missing like
// any other: the renderer's own error, and default() falls back.
TEST(TemplateRenderer, KeysThatAreNotUtf8AreMissingData) {
    TemplateRenderer r;
    json data = json::parse(R"({"map": {"a": 1}})");
    // Assigning the raw byte directly puts a non-UTF-8 string into the data, which parsing JSON
    // text would not produce.
    data["bad"] = "\xb4";
    // Covers all four ways to look up a key: a literal subscript, at() with a literal, a subscript
    // by variable and at() by variable.
    for (const char* tmpl : {"{{ map[\"\xb4\"] }}", "{{ at(map, \"\xb4\") }}", "{{ map[bad] }}",
                             "{{ at(map, bad) }}"}) {
        SCOPED_TRACE(tmpl);
        try {
            r.render(tmpl, data);
            ADD_FAILURE() << "no error";
        } catch (const TemplateError& e) {
            EXPECT_EQ(e.kind(), TemplateError::Kind::MissingData) << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not the renderer's error: " << e.what();
        }
    }
    // Because the lookup counts as missing data, default() supplies its fallback just as it does
    // for any absent key.
    EXPECT_EQ(r.render("{{ default(at(map, \"\xb4\"), \"fallback\") }}", data), "fallback");
    EXPECT_EQ(r.render("{{ default(map[\"\xb4\"], 2) }}|{{ default(at(map, bad), 3) }}", data),
              "2|3");
    // A key that is there is found, whatever its bytes.
    data["map"]["\xb4"] = "found";
    EXPECT_EQ(r.render("{{ map[\"\xb4\"] }} {{ at(map, bad) }}", data), "found found");
}

TEST(TemplateRenderer, ErrorsBelongToTheRuntimeErrorFamily) {
    TemplateRenderer r;
    // A syntax error and a missing variable both have to be catchable as std::runtime_error.
    EXPECT_THROW(r.render("{% if %}", json::object()), std::runtime_error);
    EXPECT_THROW(r.render("{{ x }}", json::object()), std::runtime_error);
}

TEST(TemplateRenderer, CallbacksAndTheirFailures) {
    TemplateRenderer r;
    // Iterates args[0] as an array and puts args[1] between items; ["a","b"] with ", " gives "a,
    // b". Any non-string item or separator makes get<std::string>() throw.
    r.addCallback("join", 2, [](const std::vector<json>& args) {
        std::string out;
        for (const auto& item : args[0]) {
            out += (out.empty() ? "" : args[1].get<std::string>()) + item.get<std::string>();
        }
        return json(out);
    });
    r.addCallback("boom", 0,
                  [](const std::vector<json>&) -> json { throw std::out_of_range("kaput"); });
    // The filter form passes the value on the left as the first argument, so xs | join("-")
    // behaves like join(xs, "-").
    EXPECT_EQ(r.render("{{ join(xs, \", \") }}|{{ xs | join(\"-\") }}", {{"xs", {"a", "b"}}}),
              "a, b|a-b");
    try {
        r.render("\n {{ boom() }}", json::object());
        FAIL();
    } catch (const TemplateError& e) {
        EXPECT_EQ(e.line(), 2u);
        EXPECT_EQ(e.column(), 5u);
        EXPECT_NE(e.message().find("kaput"), std::string::npos);
    }
    // A parsed template keeps the callback it was parsed with.
    auto tmpl = r.parse("{{ join(xs, \"+\") }}");
    // Registering under an existing name affects only templates parsed afterwards.
    r.addCallback("join", 2, [](const std::vector<json>&) { return json("replaced"); });
    EXPECT_EQ(r.render(*tmpl, {{"xs", {"a", "b"}}}), "a+b");
    EXPECT_EQ(r.render("{{ join(xs, \"+\") }}", {{"xs", {"a", "b"}}}), "replaced");
}

TEST(TemplateRenderer, DeepNestingIsRejectedNotACrash) {
    TemplateRenderer r;
    // Each nested form below, 5000 levels deep, has to end in a TemplateError rather than
    // exhausting the stack.
    std::string deep(5000, '(');
    EXPECT_THROW(r.render("{{ " + deep + "1 }}", json::object()), TemplateError);
    std::string ifs;
    for (int i = 0; i < 5000; ++i) {
        ifs += "{% if true %}";
    }
    EXPECT_THROW(r.render(ifs, json::object()), TemplateError);
    std::string nots;
    for (int i = 0; i < 5000; ++i) {
        nots += "not ";
    }
    EXPECT_THROW(r.render("{{ " + nots + "true }}", json::object()), TemplateError);
    // Even this flat chain of and operators is required to be rejected.
    std::string chain = "{{ true";
    for (int i = 0; i < 5000; ++i) {
        chain += " and true";
    }
    EXPECT_THROW(r.render(chain + " }}", json::object()), TemplateError);
    std::string members = "{{ a";
    for (int i = 0; i < 5000; ++i) {
        members += ".b";
    }
    EXPECT_THROW(r.render(members + " }}", json::object()), TemplateError);
    // Long but shallow is fine.
    std::string wide = "{{ length([";
    for (int i = 0; i < 5000; ++i) {
        wide += i ? ", 1" : "1";
    }
    EXPECT_EQ(r.render(wide + "]) }}", json::object()), "5000");
}

TEST(TemplateRenderer, OneParsedTemplateRendersFromManyThreads) {
    TemplateRenderer r;
    // One parsed template is shared by every thread; only the data differs.
    auto tmpl = r.parse(
        "{% for s in streams %}{{ loop.index1 }}. {{ html_encode(s.name) }}"
        "{% if s.n > 1 %} ({{ s.n }}){% endif %}\n{% endfor %}");
    std::vector<json> datas;
    std::vector<std::string> expected;
    // Thread t gets t + 1 streams named s<t> with n = 0..t. For t = 2 the expected text is "1.
    // s&lt;2&gt;", "2. s&lt;2&gt;" and "3. s&lt;2&gt; (2)", each on its own line, because only n >
    // 1 adds the count.
    for (int t = 0; t < 8; ++t) {
        json d = {{"streams", json::array()}};
        std::string e;
        for (int i = 0; i <= t; ++i) {
            d["streams"].push_back({{"name", "s<" + std::to_string(t) + ">"}, {"n", i}});
            e += std::to_string(i + 1) + ". s&lt;" + std::to_string(t) + "&gt;" +
                 (i > 1 ? " (" + std::to_string(i) + ")" : "") + "\n";
        }
        datas.push_back(d);
        expected.push_back(e);
    }
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, and the slots are read only after every join, so the
    // counters need no lock.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 2000; ++k) {
                if (r.render(*tmpl, datas[t]) != expected[t]) {
                    ++mismatches[t];
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    }
}

}  // namespace
