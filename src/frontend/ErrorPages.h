#pragma once

#include <string>

class ServerConfig;

// The bodies of the error pages. They are rendered with empty data, so each page's text is
// fixed: they are read and rendered once, on the start-up thread when the first listening
// server is built, and a worker thread never touches the disk to answer a 404.
class ErrorPages {
  public:
    // Reads and renders every error template (at most once per process).
    static void load(const ServerConfig& config);
    // The rendered page; empty when its template was missing, unreadable or broken, and
    // before load().
    static const std::string& body(const std::string& templateName);
};

// The directory of the error templates: "templates" beside the web root, or
// $ZORVIK_TEMPLATE_DIR when set.
std::string templateDirectory(const ServerConfig& config);
