#pragma once

#include <string>
#include <string_view>

#include "admin/StatusSnapshot.h"
#include "frontend/TemplateFileCache.h"

// True when the URL begins with the scheme http or https (letters in any case) and its colon.
// A browser strips nothing in front of a URL that begins with a letter, so a link to such a
// URL cannot run script, whatever follows.
bool hasWebScheme(std::string_view url);

// The renderer for the status page template: the built-in callbacks (html_encode among them)
// and is_http_url(text), hasWebScheme for the template, so that it links only web URLs.
TemplateRenderer statusPageRenderer();

// The HTML status page: the template file (parsed again only when it changes) rendered with
// statusPageData of a snapshot. One object serves every request, from any thread.
class StatusPage {
  public:
    explicit StatusPage(std::string templatePath);

    // Throws std::runtime_error when the template cannot be read, TemplateError when it does
    // not parse or render.
    std::string render(const ServerStatus& status);

  private:
    TemplateFileCache template_;
};
