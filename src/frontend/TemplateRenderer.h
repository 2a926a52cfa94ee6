#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// A Jinja-style template error; line and column are 1-based positions in the template text.
class TemplateError : public std::runtime_error {
public:
    TemplateError(const std::string& message, size_t line, size_t column);
    size_t line() const { return line_; }
    size_t column() const { return column_; }

private:
    size_t line_;
    size_t column_;
};

// A parsed template: parse once, render many times (from any thread).
class Template;

// Renders the subset of Jinja the server's pages use: {{ expressions }} with dotted access,
// {% for x in list %}, {% if %}/{% else if %}/{% elif %}/{% else %}/{% endif %}, comparisons,
// "and"/"or"/"not", string and number literals, {# comments #} and callbacks such as
// html_encode(x).
class TemplateRenderer {
public:
    using Callback = std::function<nlohmann::json(const std::vector<nlohmann::json>& args)>;

    TemplateRenderer();  // registers the built-in callbacks (html_encode, ...)

    void addCallback(const std::string& name, size_t argumentCount, Callback callback);

    std::shared_ptr<const Template> parse(std::string_view text) const;  // throws TemplateError
    std::string render(const Template& tmpl, const nlohmann::json& data) const;  // throws TemplateError
    std::string render(std::string_view text, const nlohmann::json& data) const;

private:
    std::map<std::string, std::pair<size_t, Callback>> callbacks_;
};
