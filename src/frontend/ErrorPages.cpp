/*
 * Renders each error template once per process into a shared map, with empty data, and then serves
 * the results by name. load runs the rendering under call_once. body only reads the map, without
 * locking, so it relies on load having finished before other threads ask.
 */
#include "frontend/ErrorPages.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "foundation/RegularFile.h"
#include "foundation/ServerConfig.h"
#include "frontend/TemplateFileCache.h"
#include "frontend/TemplateRenderer.h"
#include "logger/Logger.h"

namespace {

// Only these names are ever rendered; body gives an empty page for any other.
constexpr const char* kTemplateNames[] = {"400.html", "401.html", "403_maxlisteners.html",
                                          "404.html", "503.html"};

std::once_flag loaded;
std::map<std::string, std::string> bodies;

// A failed read is thrown as runtime_error so that it joins a broken template in the silent empty
// result. Other exceptions are logged, and the page is empty as well.
std::string render(const TemplateRenderer& renderer, const std::string& directory,
                   const std::string& name) {
    try {
        // Joined as text and normalised lexically: a name never replaces the directory.
        std::string file = std::filesystem::path(directory + "/" + name).lexically_normal();
        // Read as the status page's templates are: a device or a FIFO in a page's place
        // would hold up the start.
        const RegularFileRead read = readRegularFile(file, TemplateFileCache::kLargestFile);
        if (read.error != FileReadError::None) {
            throw std::runtime_error("cannot read template " + file);
        }
        return renderer.render(read.bytes, nlohmann::json::object());
    } catch (const std::runtime_error&) {
        // A missing, unreadable or broken template gives an empty page, silently.
    } catch (const std::exception& e) {
        LOG(LogLevel::Error, "Error rendering {} template: {}", name, e.what());
    }
    return {};
}

}  // namespace

// A non-empty ZORVIK_TEMPLATE_DIR wins. Otherwise, with a web root of "/srv/site/www", this gives
// "/srv/site/templates", and with no web root, the relative "templates".
std::string templateDirectory(const ServerConfig& config) {
    const char* configured = std::getenv("ZORVIK_TEMPLATE_DIR");
    if (configured != nullptr && *configured != '\0') {
        return std::filesystem::path(configured).lexically_normal().string();
    }
    std::string root = config.webRoot.string();
    if (root.empty()) {
        return "templates";
    }
    return std::filesystem::path(root + "/../templates").lexically_normal().string();
}

void ErrorPages::load(const ServerConfig& config) {
    std::call_once(loaded, [&config] {
        TemplateRenderer renderer;
        const std::string directory = templateDirectory(config);
        for (const char* name : kTemplateNames) {
            bodies[name] = render(renderer, directory, name);
        }
    });
}

const std::string& ErrorPages::body(const std::string& templateName) {
    // A static empty string, so the returned reference stays valid for an unknown name.
    static const std::string none;
    auto it = bodies.find(templateName);
    return it == bodies.end() ? none : it->second;
}
