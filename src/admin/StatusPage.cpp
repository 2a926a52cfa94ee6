/*
 * Renders the HTML status page from a TemplateFileCache, using statusPageData as its data and
 * offering hasWebScheme to the template as is_http_url.
 */
#include "admin/StatusPage.h"

#include <nlohmann/json.hpp>

#include "admin/StatusDocuments.h"
#include "foundation/HeaderFields.h"

bool hasWebScheme(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    const std::string scheme = toLowerASCII(url.substr(0, colon));
    return scheme == "http" || scheme == "https";
}

TemplateRenderer statusPageRenderer() {
    TemplateRenderer renderer;
    renderer.addCallback("is_http_url", 1, [](const std::vector<nlohmann::json>& args) {
        return nlohmann::json(hasWebScheme(args.at(0).get<std::string>()));
    });
    return renderer;
}

StatusPage::StatusPage(std::string templatePath)
    : template_(std::move(templatePath), statusPageRenderer()) {}

std::string StatusPage::render(const ServerStatus& status) {
    return template_.render(statusPageData(status));
}
