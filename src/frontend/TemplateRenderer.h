#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// A Jinja-style template error; line and column are 1-based positions (columns count bytes) in
// the template text. what() carries the position, message() the bare text.
class TemplateError : public std::runtime_error {
  public:
    enum class Kind {
        Syntax,       // the template text itself is malformed (found while parsing)
        MissingData,  // an expression names a variable or member the data does not hold
        Render,       // any other failure while rendering (wrong type, a callback threw)
    };

    TemplateError(const std::string& message, size_t line, size_t column, Kind kind = Kind::Syntax);
    size_t line() const { return line_; }
    size_t column() const { return column_; }
    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

  private:
    std::string message_;
    size_t line_;
    size_t column_;
    Kind kind_;
};

// A parsed template: parse once, render many times (from any thread). It holds its own copies of
// the callbacks it calls, so it stays valid after the renderer that parsed it is gone.
class Template;

// Renders the subset of Jinja (in the dialect of inja) the server's pages use:
//  - {{ expression }}: strings are written as they are, other values as compact JSON;
//  - variables with dotted and subscript access: a.b, a.0, a["key-with-dash"], a[0];
//  - {% for x in array %} and {% for key, value in object %} with loop.index (0-based),
//    loop.index1, loop.is_first and loop.is_last;
//  - {% if %} / {% else if %} / {% elif %} / {% else %} / {% endif %};
//  - == != < <= > >= in, and, or, not, parentheses, string/number/true/false/null literals,
//    array literals;
//  - callbacks f(a, b) and the filter form a | f(b); built in: html_encode, length, upper, lower,
//    default(expr, fallback), exists("dotted.name"), existsIn(object, "key"), at(value, key);
//  - {# comments #} and whitespace control with "-" inside any opener or closer.
// A variable that is not in the data is an error (except inside default()).
class TemplateRenderer {
  public:
    using Callback = std::function<nlohmann::json(const std::vector<nlohmann::json>& args)>;

    TemplateRenderer();  // registers the built-in callbacks (html_encode, ...)

    // Adds or replaces a callback. Not to be called while another thread parses with this
    // renderer; templates parsed earlier keep the callbacks they were parsed with.
    void addCallback(const std::string& name, size_t argumentCount, Callback callback);

    std::shared_ptr<const Template> parse(std::string_view text) const;  // throws TemplateError
    std::string render(const Template& tmpl,
                       const nlohmann::json& data) const;  // throws TemplateError
    std::string render(std::string_view text, const nlohmann::json& data) const;

  private:
    std::map<std::string, std::pair<size_t, Callback>> callbacks_;
};
