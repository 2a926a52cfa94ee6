#include "foundation/ConfigSchema.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/algorithm/string.hpp>

#include "foundation/AddressText.h"
#include "foundation/ConfigDocument.h"
#include "foundation/HeaderFields.h"
#include "foundation/PasswordHash.h"
#include "foundation/PathUtil.h"
#include "foundation/Processors.h"
#include "logger/Logger.h"

namespace pt = boost::property_tree;

namespace {

constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kUInt32Max = std::numeric_limits<uint32_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
// The rotating log files refuse more than this many kept files, and a size of 0.
constexpr int64_t kMostLogFiles = 200000;
constexpr int64_t kMostWorkersPerProcessor = 64;

constexpr NumericSetting port(std::string_view path) {
    return {path, NumberForm::Whole, 1, 65535};
}
constexpr NumericSetting onOff(std::string_view path) {
    return {path, NumberForm::Switch, kInt32Min, kInt32Max};
}
// A switch that is on only above 0: a negative value would read as off, where every other
// switch reads it as on, so none is taken.
constexpr NumericSetting onAbove0(std::string_view path) {
    return {path, NumberForm::Switch, 0, kInt32Max};
}

// A signed setting whose 0 or negative value means "no limit" (or "one per processor") takes
// its whole type; unsigned ones take no sign; ports are never 0.
const std::vector<NumericSetting> kNumericSettings = {
    {"icecast.logging.error.maxsize", NumberForm::Size, 1, kInt64Max},
    {"icecast.logging.access.maxsize", NumberForm::Size, 1, kInt64Max},
    {"icecast.logging.playlist.maxsize", NumberForm::Size, 1, kInt64Max},
    {"icecast.logging.error.maxlogs", NumberForm::Whole, 0, kMostLogFiles},
    {"icecast.logging.access.maxlogs", NumberForm::Whole, 0, kMostLogFiles},
    {"icecast.logging.playlist.maxlogs", NumberForm::Whole, 0, kMostLogFiles},
    // Thousands of workers never reach "Listening": each makes its acceptors and TLS contexts.
    {"icecast.limits.workers", NumberForm::Whole, kInt32Min, kInt32Max, "auto",
     kMostWorkersPerProcessor},
    {"icecast.limits.clients", NumberForm::Whole, kInt32Min, kInt32Max},
    {"icecast.limits.max-http-header-size", NumberForm::Whole, 0, kUInt32Max},
    {"icecast.health-checker.bandwidth-limit-mbps", NumberForm::Whole, kInt64Min, kInt64Max},
    port("icecast.redis.port"),
    {"icecast.hls.segment-size", NumberForm::Size, 0, kInt64Max},
    {"icecast.hls.max-segments-in-playlist", NumberForm::Whole, 0, kUInt32Max},
    port("icecast.http-proxy.port"),
    port("icecast.listen-socket.port"),
    onAbove0("icecast.listen-socket.tls"),
    onAbove0("icecast.listen-socket.ssl"),
    {"icecast.mount.max-listeners", NumberForm::Whole, kInt32Min, kInt32Max},
    {"icecast.mount.max-listener-duration", NumberForm::Whole, 0, kUInt32Max},
    onOff("icecast.mount.hidden"),
    onOff("icecast.mount.fallback-override"),
    onOff("icecast.mount.fallback-enabled"),
    {"icecast.mount.hls.segment-size", NumberForm::Size, 0, kInt64Max},
    {"icecast.mount.hls.max-segments-in-playlist", NumberForm::Whole, 0, kUInt32Max},
    port("icecast.relay.port"),
    port("icecast.relay.master.port"),
    onOff("icecast.relay.enabled"),
    onOff("icecast.relay.on-demand"),
    onOff("icecast.relay.auto-stop"),
    onOff("icecast.relay.hls-relay"),
    onOff("icecast.relay.master.enabled"),
    onOff("icecast.relay.master.on-demand"),
};

// Lists of IP addresses. An entry that is not one (a range, a host name, an address with its
// port) would never equal an address it is compared with, silently.
const std::string_view kAddressLists[] = {"icecast.trusted-proxies"};
constexpr const char* kAddressListForm =
    "IP addresses separated by commas, such as 127.0.0.1, ::1 (no ranges or host names)";

// The passwords a client's password is checked against (the reader takes them through
// configuredPassword). One that holds a hash must be one the verifier can match: a hash with
// text around it, a field too many or a count it refuses would pass for a password and lock
// everybody out, or let in whoever sends the element's own text. (The passwords the server
// sends, to a proxy, Redis or a health URL, are sent as written.)
const std::string_view kCheckedPasswords[] = {
    "icecast.authentication.source-password", "icecast.authentication.admin-password",
    "icecast.authentication.health-password", "icecast.mount.password",
    "icecast.mount.health-password",
};

// Elements the reader reads every one of; of every other element it knows, it reads the first
// of a name in its parent.
const std::string_view kRepeatableElements[] = {
    "icecast.mount",          "icecast.relay",       "icecast.listen-socket",
    "icecast.vhosts",         "icecast.vhosts.*",    "icecast.trusted-proxies",
    "icecast.custom-headers", "icecast.paths.alias", "icecast.mount.authentication.*",
};
// Of the custom headers, wherever they stand.
const std::string_view kRepeatableCustomHeaders[] = {".add-header", ".cors", ".allow-origin"};

// Single elements that hold credentials, or hold elements that do: a second one would leave a
// password (a user name, an authentication URL) other than the one written in effect, as a
// password "rotated" by adding a line. Which one was meant cannot be told, so the server does
// not start on either.
const std::string_view kCredentialElements[] = {
    "icecast.authentication",
    "icecast.authentication.source-password",
    "icecast.authentication.admin-password",
    "icecast.authentication.health-password",
    "icecast.health-checker",
    "icecast.health-checker.rr-health-password",
    "icecast.redis",
    "icecast.redis.auth-password",
    "icecast.http-proxy",
    "icecast.http-proxy.username",
    "icecast.http-proxy.password",
    "icecast.mount.username",
    "icecast.mount.password",
    "icecast.mount.health-password",
    "icecast.mount.authentication",
};

// The attributes the reader reads, by element. A mount's <authentication> and its options
// are checked on their own (urlAuthentication); the attributes of every other element are
// not read.
std::vector<std::string_view> readAttributes(std::string_view schemaPath) {
    if (schemaPath == "icecast.mount") {
        return {"type"};
    }
    if (schemaPath == "icecast.paths.alias") {
        return {"source", "dest"};
    }
    if (schemaPath.ends_with(".custom-headers.add-header")) {
        return {"name", "value"};
    }
    return {};
}

// What a repeated single element leaves out, where the reader takes more than the first one.
std::string_view repeatedElementNote(std::string_view schemaPath) {
    if (schemaPath == "icecast.paths") {
        return "only the first one's settings are read (the <alias> rules of every one are)";
    }
    return "only the first one is read";
}

template <size_t N>
bool listed(const std::string_view (&list)[N], std::string_view path) {
    return std::find(std::begin(list), std::end(list), path) != std::end(list);
}

// Every other element the reader reads. "*" stands for any name: each child of <vhosts> is a
// virtual host, and each child of a mount's <authentication> an option.
const char* const kTextElements[] = {
    "icecast",
    "icecast.hostname",
    "icecast.default-midroll-title",
    "icecast.stream-origin-discovery-url",
    "icecast.config-version",
    "icecast.preroll",
    "icecast.trusted-proxies",
    "icecast.paths",
    "icecast.paths.logdir",
    "icecast.paths.webroot",
    "icecast.paths.adcache",
    "icecast.paths.proxycache",
    "icecast.paths.ssl-certificate",
    "icecast.paths.ssl_certificate",
    "icecast.paths.tls-certificate",
    "icecast.paths.ssl-private-key",
    "icecast.paths.ssl-dhparams",
    "icecast.paths.ssl-allowed-ciphers",
    "icecast.paths.alias",
    "icecast.logging",
    "icecast.logging.accesslog",
    "icecast.logging.errorlog",
    "icecast.logging.playlistlog",
    "icecast.logging.access",
    "icecast.logging.access.filename",
    "icecast.logging.error",
    "icecast.logging.error.filename",
    "icecast.logging.playlist",
    "icecast.logging.playlist.filename",
    "icecast.emulation",
    "icecast.emulation.icecast-status-page",
    "icecast.limits",
    "icecast.authentication",
    "icecast.authentication.source-password",
    "icecast.authentication.admin-password",
    "icecast.authentication.health-password",
    "icecast.health-checker",
    "icecast.health-checker.rr-health-url",
    "icecast.health-checker.rr-health-password",
    "icecast.health-checker.nic",
    "icecast.redis",
    "icecast.redis.hostname",
    "icecast.redis.auth-password",
    "icecast.hls",
    "icecast.hls.enabled",
    "icecast.http-proxy",
    "icecast.http-proxy.host",
    "icecast.http-proxy.username",
    "icecast.http-proxy.password",
    "icecast.http-proxy.no-proxy",
    "icecast.listen-socket",
    "icecast.listen-socket.bind-address",
    "icecast.vhosts",
    "icecast.vhosts.*",
    "icecast.vhosts.*.hostname",
    "icecast.vhosts.*.ssl-certificate",
    "icecast.vhosts.*.ssl-private-key",
    "icecast.mount",
    "icecast.mount.mount-name",
    "icecast.mount.username",
    "icecast.mount.password",
    "icecast.mount.health-password",
    "icecast.mount.fallback-mount",
    "icecast.mount.type",
    "icecast.mount.bitrate",
    "icecast.mount.channels",
    "icecast.mount.samplerate",
    "icecast.mount.hls",
    "icecast.mount.hls.enabled",
    "icecast.mount.preroll",
    "icecast.mount.postroll",
    "icecast.mount.midroll-webhook",
    "icecast.mount.pool",
    "icecast.mount.authentication",
    "icecast.mount.authentication.*",
    "icecast.relay",
    "icecast.relay.local-mount",
    "icecast.relay.master",
    "icecast.relay.master.server",
    "icecast.relay.master.mount",
    "icecast.relay.url",
    "icecast.relay.server",
    "icecast.relay.mount",
};

// A <custom-headers> element may stand at the top, in a listen socket, a virtual host or a
// mount; it reads the same children everywhere.
const char* const kCustomHeadersPlaces[] = {"icecast", "icecast.listen-socket", "icecast.vhosts.*",
                                            "icecast.mount"};
const char* const kCustomHeadersElements[] = {
    ".custom-headers",
    ".custom-headers.add-header",
    ".custom-headers.cors",
    ".custom-headers.cors.allow-origin",
    ".custom-headers.cors.expose-headers",
};

struct Schema {
    std::unordered_set<std::string> known;
    // The known elements that hold other known elements.
    std::unordered_set<std::string> containers;
    std::unordered_map<std::string, const NumericSetting*> numbers;
};

const Schema& schema() {
    static const Schema built = [] {
        Schema s;
        for (const char* path : kTextElements) {
            s.known.insert(path);
        }
        for (const char* place : kCustomHeadersPlaces) {
            for (const char* element : kCustomHeadersElements) {
                s.known.insert(std::string(place) + element);
            }
        }
        for (const NumericSetting& setting : kNumericSettings) {
            s.known.insert(std::string(setting.path));
            s.numbers[std::string(setting.path)] = &setting;
        }
        for (const std::string& path : s.known) {
            for (size_t dot = path.find('.'); dot != std::string::npos;
                 dot = path.find('.', dot + 1)) {
                s.containers.insert(path.substr(0, dot));
            }
        }
        return s;
    }();
    return built;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Digits only, the whole text, within 64 bits.
std::optional<uint64_t> parseDigits(std::string_view text) {
    uint64_t value = 0;
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool hasSign(std::string_view text) {
    text = trimmed(text);
    return !text.empty() && (text.front() == '+' || text.front() == '-');
}

struct SizeParts {
    std::string digits;
    uint64_t factor = 1;
};

// Only the one suffix at the end is taken off: "1kb0kb" is no size.
SizeParts splitSize(std::string_view text) {
    static const std::pair<std::string_view, uint64_t> kSuffixes[] = {
        {"kb", 1024ull},
        {"mb", 1048576ull},
        {"gb", 1073741824ull},
        {"tb", 1099511627776ull},
    };
    text = trimmed(text);
    std::string lower = boost::to_lower_copy(std::string(text));
    for (const auto& [suffix, factor] : kSuffixes) {
        if (lower.ends_with(suffix)) {
            lower.resize(lower.size() - suffix.size());
            return {std::move(lower), factor};
        }
    }
    return {std::string(text), 1};
}

bool inRange(const NumericSetting& setting, std::string_view value) {
    if (!setting.word.empty() && value == setting.word) {
        return true;
    }
    const int64_t largest = largestValue(setting);
    if (setting.form == NumberForm::Size) {
        auto bytes = parseSize(value);
        return bytes && *bytes >= static_cast<uint64_t>(setting.min) &&
               *bytes <= static_cast<uint64_t>(largest);
    }
    // "+8000" for a port reads as a number, but a sign says the writer thought of one that
    // may be negative.
    if (setting.min >= 0 && hasSign(value)) {
        return false;
    }
    auto number = parseWholeNumber(value);
    return number && *number >= setting.min && *number <= largest;
}

std::string expectation(const NumericSetting& setting) {
    switch (setting.form) {
        case NumberForm::Switch:
            return setting.min < 0 ? "0 (off) or another whole number (on)"
                                   : "0 (off) or a positive whole number (on)";
        case NumberForm::Size:
            return setting.min > 0 ? "a size of at least 1 byte, such as 512, 64kb or 10MB"
                                   : "a size such as 512 (bytes), 64kb or 10MB";
        case NumberForm::Whole:
            break;
    }
    std::string range =
        fmt::format("a whole number from {} to {}", setting.min, largestValue(setting));
    if (setting.perProcessor != 0) {
        range += fmt::format(" ({} per processor)", setting.perProcessor);
    }
    return setting.word.empty() ? range : fmt::format("\"{}\" or {}", setting.word, range);
}

class ElementWalk {
  public:
    ElementWalk(const ConfigDocument& document, ConfigElementReport& report)
        : document_(document), report_(report) {}

    void element(const pt::ptree& node, const std::string& name, const std::string& schemaPath,
                 const std::string& path) {
        if (auto rule = schema().numbers.find(schemaPath); rule != schema().numbers.end()) {
            const NumericSetting& setting = *rule->second;
            if (!inRange(setting, node.data())) {
                invalid(node, name, path, node.data(), expectation(setting));
            }
        }
        if (listed(kCheckedPasswords, schemaPath) && holdsPasswordHash(node.data())) {
            if (const std::string& fault = hashFault(node.data()); !fault.empty()) {
                // The value itself is not shown: it is a secret's hash.
                report_.invalidValues.push_back(
                    fmt::format("Invalid password hash for <{}> at {} ({}): {}; expected the text "
                                "--hashpassword prints, or a plain password that does not hold "
                                "\"pbkdf2_sha256$\"",
                                name, where(node), path, fault));
            }
        }
        requiredChildren(node, name, schemaPath, path);
        if (schemaPath == "icecast.mount") {
            mount_ = mountDescription(node);
            mountName(node, path);
        }
        if (schemaPath == "icecast.mount.authentication") {
            urlAuthentication(node, name, path);
        } else if (schemaPath != "icecast.mount.authentication.*") {
            attributes(node, name, schemaPath, path);
        }
        repeatedChildren(node, schemaPath, path);
        if (listed(kAddressLists, schemaPath)) {
            for (const std::string& entry : addressListEntries(node.data())) {
                if (!canonicalAddressText(entry)) {
                    invalid(node, name, path, entry, kAddressListForm);
                }
            }
        }
        for (const auto& [childName, child] : node) {
            if (childName == "<xmlattr>" || childName == "<xmlcomment>") {
                continue;
            }
            std::string childPath = path + "." + childName;
            // The reader looks elements up by paths of names separated by "." (and the schema
            // path of <authentication.health-password> would be that of the health password):
            // a name that holds one is never read.
            if (childName.find('.') != std::string::npos) {
                unknown(child, childName, childPath);
                continue;
            }
            std::string childSchemaPath = schemaPath + "." + childName;
            if (!schema().known.contains(childSchemaPath)) {
                childSchemaPath = schemaPath + ".*";
            }
            if (!schema().known.contains(childSchemaPath)) {
                unknown(child, childName, childPath);
                continue;
            }
            element(child, childName, childSchemaPath, childPath);
        }
    }

    void unknown(const pt::ptree& node, const std::string& name, const std::string& path) {
        report_.unknownElements.push_back(fmt::format("Unknown element <{}> at {} ({}) is ignored",
                                                      escapeLogValue(name), where(node),
                                                      escapeLogValue(path)));
    }

  private:
    // "mount /live", or "the default mount", for messages about what a mount holds.
    static std::string mountDescription(const pt::ptree& mount) {
        if (mount.get<std::string>("<xmlattr>.type", "") == "default") {
            return "the default mount";
        }
        const std::string name = mount.get<std::string>("mount-name", "");
        return trimWhitespace(name).empty() ? "a mount without a name"
                                            : "mount " + escapeLogValue(trimWhitespace(name));
    }

    // A mount that the reader leaves out for its name: where it holds credentials or an
    // authentication, the checks they set would be gone, and its encoders and listeners would
    // be those of the default mount.
    void mountName(const pt::ptree& mount, const std::string& path) {
        const auto nameElement = mount.get_child_optional("mount-name");
        if (!nameElement || mount.get<std::string>("<xmlattr>.type", "") == "default") {
            return;
        }
        const std::string_view name = trimWhitespace(nameElement->data());
        if (isValidMountName(name)) {
            return;
        }
        for (const char* credential :
             {"username", "password", "health-password", "authentication"}) {
            if (mount.get_child_optional(credential)) {
                report_.invalidValues.push_back(fmt::format(
                    "Invalid mount name \"{}\" of <mount-name> at {} ({}.mount-name): the mount "
                    "holds <{}>, which would not be applied; a mount name is \"/\" followed by "
                    "segments of visible characters, none of them \".\" or \"..\"",
                    escapeLogValue(name), where(*nameElement), path, credential));
                return;
            }
        }
    }

    // Attributes of an element that the reader does not read: a value written as one
    // (<health-password value="..."/>) is not the element's value, which is its text. A
    // credential written so would be an empty one: no health password asked, no administrator
    // admitted; the server does not start on it.
    void attributes(const pt::ptree& node, const std::string& name, const std::string& schemaPath,
                    const std::string& path) {
        const auto attributes = node.get_child_optional("<xmlattr>");
        if (!attributes) {
            return;
        }
        // Any name in place of "*" (a virtual host's element) is as written.
        const std::string shownName = escapeLogValue(name);
        const std::string shownPath = escapeLogValue(path);
        const bool container = schema().containers.contains(schemaPath);
        if (!container && listed(kCredentialElements, schemaPath) &&
            trimWhitespace(node.data()).empty()) {
            std::vector<std::string> names;
            for (const auto& [attribute, value] : *attributes) {
                names.push_back(escapeLogValue(attribute));
            }
            report_.invalidValues.push_back(fmt::format(
                "No text in <{}> at {} ({}), only the attribute {}, which is not read: the "
                "credential is the text between the tags, <{}>...</{}>",
                name, where(node), path, fmt::join(names, ", "), name, name));
            return;
        }
        const std::vector<std::string_view> read = readAttributes(schemaPath);
        for (const auto& [attribute, value] : *attributes) {
            if (std::find(read.begin(), read.end(), attribute) != read.end()) {
                continue;
            }
            std::string why;
            if (!read.empty()) {
                why = fmt::format("<{}> takes only {}", shownName, fmt::join(read, " and "));
            } else if (container) {
                why = fmt::format("<{}> takes its settings from the elements inside it", shownName);
            } else {
                why = fmt::format("the value of <{}> is the text between its tags", shownName);
            }
            report_.unknownElements.push_back(
                fmt::format("Attribute {} of <{}> at {} ({}) is ignored: {}",
                            escapeLogValue(attribute), shownName, where(node), shownPath, why));
        }
    }

    // The children an element cannot do without: the reader would stop at the first one
    // missing with the path alone, naming neither the file nor the line.
    void requiredChildren(const pt::ptree& node, const std::string& name,
                          const std::string& schemaPath, const std::string& path) {
        auto require = [&](const pt::ptree& parent, const std::string& parentName,
                           const std::string& parentPath, const char* child) {
            if (!parent.get_child_optional(pt::ptree::path_type(child, '.'))) {
                report_.invalidValues.push_back(fmt::format("Missing <{}> in <{}> at {} ({})",
                                                            child, parentName, where(parent),
                                                            parentPath));
            }
        };
        if (schemaPath == "icecast.mount") {
            // A default mount's name is not used, yet the element is required of every mount.
            require(node, name, path, "mount-name");
        } else if (schemaPath == "icecast.relay") {
            require(node, name, path, "local-mount");
            // The master form, chosen by a server, takes the mount to fetch from <master>.
            auto master = node.get_child_optional("master");
            if (master && !node.get<std::string>("master.server", "").empty()) {
                require(*master, "master", path + ".master", "mount");
            }
        }
    }

    // A mount's authentication is done by URL or not at all: one of another type (or with
    // an attribute the server does not know) would leave the mount open to every listener.
    void urlAuthentication(const pt::ptree& node, const std::string& name,
                           const std::string& path) {
        const auto attributes = node.get_child_optional("<xmlattr>");
        if (!attributes || !attributes->get_child_optional("type")) {
            report_.invalidValues.push_back(fmt::format(
                "Missing attribute type=\"url\" of <{}> at {} ({})", name, where(node), path));
        }
        if (attributes) {
            for (const auto& [attribute, value] : *attributes) {
                if (attribute == "type" && value.data() != "url") {
                    report_.invalidValues.push_back(fmt::format(
                        "Unsupported type \"{}\" of <{}> at {} ({}): only type=\"url\" is "
                        "supported, and without it the mount would admit everybody",
                        escapeLogValue(value.data()), name, where(node), path));
                } else if (attribute != "type") {
                    report_.invalidValues.push_back(
                        fmt::format("Unsupported attribute {} of <{}> at {} ({}): it takes only "
                                    "type=\"url\"",
                                    escapeLogValue(attribute), name, where(node), path));
                }
            }
        }
        // The last option of a name would be the one in effect.
        std::map<std::string, std::vector<int>> options;
        bool namesWebhook = false;
        for (const auto& [childName, option] : node) {
            if (childName == "<xmlattr>" || childName == "<xmlcomment>") {
                continue;
            }
            const std::string optionName = option.get<std::string>("<xmlattr>.name", "");
            if (!optionName.empty()) {
                options[optionName].push_back(document_.lineOf(option));
            }
            if (urlOption(option, childName, path + "." + childName) &&
                (optionName == "stream_auth" || optionName == "listener_add" ||
                 optionName == "listener_remove")) {
                namesWebhook = true;
            }
        }
        for (const auto& [optionName, lines] : options) {
            if (lines.size() > 1) {
                report_.invalidValues.push_back(fmt::format(
                    "Repeated option \"{}\" of <{}> at {} of {} ({}): only one is "
                    "read, and which one was meant cannot be told; write it once",
                    escapeLogValue(optionName), name, linesText(lines), document_.path(), path));
            }
        }
        // An authentication that names no webhook calls none: the mount would admit every
        // listener and take its encoders by password, as though it had none. (An unknown type
        // is named above already.)
        const bool byURL = attributes && attributes->get<std::string>("type", "") == "url";
        if (byURL && !namesWebhook) {
            report_.invalidValues.push_back(
                fmt::format("<{}> of {} at {} ({}) names no webhook: without an option "
                            "stream_auth, listener_add or listener_remove that has a value it "
                            "checks nothing",
                            name, mount_, where(node), path));
        }
    }

    // One option of a mount's authentication: <option name="..." value="..."/>. One the reader
    // cannot read may be the very check that was meant (a listener_add URL written as the
    // element's text, as Value="..." or left empty), so it stops the load. True when the
    // option has a name and a value the reader takes.
    bool urlOption(const pt::ptree& option, const std::string& elementName,
                   const std::string& elementPath) {
        // Any element of <authentication> is an option, its name as written.
        const std::string name = escapeLogValue(elementName);
        const std::string path = escapeLogValue(elementPath);
        bool readable = true;
        if (const auto attributes = option.get_child_optional("<xmlattr>")) {
            for (const auto& [attribute, value] : *attributes) {
                if (attribute != "name" && attribute != "value") {
                    report_.invalidValues.push_back(fmt::format(
                        "Unsupported attribute {} of <{}> at {} ({}): an option takes only "
                        "name=\"...\" and value=\"...\"",
                        escapeLogValue(attribute), name, where(option), path));
                    readable = false;
                }
            }
        }
        // The text is not shown: it may be a URL with credentials in it.
        if (!trimWhitespace(option.data()).empty()) {
            report_.invalidValues.push_back(
                fmt::format("Text in <{}> at {} ({}) is not read: an option's value is its "
                            "attribute value=\"...\"",
                            name, where(option), path));
            return false;
        }
        const std::string optionName = option.get<std::string>("<xmlattr>.name", "");
        if (optionName.empty()) {
            return false;
        }
        if (option.get<std::string>("<xmlattr>.value", "").empty()) {
            report_.invalidValues.push_back(
                fmt::format("Empty value of option \"{}\" of <{}> at {} ({})",
                            escapeLogValue(optionName), name, where(option), path));
            return false;
        }
        return readable;
    }

    // A single element written more than once: the reader takes the first and drops the
    // others without a word.
    void repeatedChildren(const pt::ptree& node, const std::string& schemaPath,
                          const std::string& path) {
        std::map<std::string, std::vector<int>> lines;
        for (const auto& [childName, child] : node) {
            if (childName != "<xmlattr>" && childName != "<xmlcomment>") {
                lines[childName].push_back(document_.lineOf(child));
            }
        }
        for (const auto& [childName, childLines] : lines) {
            const std::string childSchemaPath = schemaPath + "." + childName;
            if (childLines.size() < 2 || !schema().known.contains(childSchemaPath) ||
                isRepeatable(childSchemaPath)) {
                continue;
            }
            const std::string childPath = path + "." + childName;
            if (listed(kCredentialElements, childSchemaPath)) {
                report_.invalidValues.push_back(fmt::format(
                    "Repeated <{}> at {} of {} ({}): only one is read, and which one was meant "
                    "cannot be told; write it once",
                    childName, linesText(childLines), document_.path(), childPath));
            } else {
                report_.repeatedElements.push_back(fmt::format(
                    "Repeated <{}> at {} of {} ({}): {}", childName, linesText(childLines),
                    document_.path(), childPath, repeatedElementNote(childSchemaPath)));
            }
        }
    }

    static bool isRepeatable(const std::string& schemaPath) {
        if (listed(kRepeatableElements, schemaPath)) {
            return true;
        }
        const std::string_view last = std::string_view(schemaPath).substr(schemaPath.rfind('.'));
        return schemaPath.find(".custom-headers.") != std::string::npos &&
               listed(kRepeatableCustomHeaders, last);
    }

    // "lines 3 and 5", "lines 3, 5 and 9".
    static std::string linesText(const std::vector<int>& lines) {
        std::string text = "lines " + std::to_string(lines.front());
        for (size_t i = 1; i < lines.size(); ++i) {
            text += (i + 1 == lines.size() ? " and " : ", ") + std::to_string(lines[i]);
        }
        return text;
    }

    // The same hash written for several passwords costs one key derivation.
    const std::string& hashFault(const std::string& written) {
        auto [it, added] = hashFaults_.try_emplace(written);
        if (added) {
            it->second = passwordHashFault(written);
        }
        return it->second;
    }

    void invalid(const pt::ptree& node, const std::string& name, const std::string& path,
                 const std::string& value, std::string_view expected) {
        report_.invalidValues.push_back(
            fmt::format("Invalid value \"{}\" for <{}> at {} ({}): expected {}",
                        escapeLogValue(value), name, where(node), path, expected));
    }

    std::string where(const pt::ptree& node) const {
        return fmt::format("line {} of {}", document_.lineOf(node), document_.path());
    }

    const ConfigDocument& document_;
    ConfigElementReport& report_;
    std::unordered_map<std::string, std::string> hashFaults_;
    // The mount whose elements are being walked ("mount /live"), for messages about them.
    std::string mount_;
};

}  // namespace

const std::vector<NumericSetting>& numericSettings() {
    return kNumericSettings;
}

int64_t largestValue(const NumericSetting& setting) {
    if (setting.perProcessor == 0) {
        return setting.max;
    }
    return std::min(setting.max, setting.perProcessor * static_cast<int64_t>(processorCount()));
}

std::optional<int64_t> parseWholeNumber(std::string_view text) {
    text = trimmed(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    auto magnitude = parseDigits(text);
    if (!magnitude) {
        return std::nullopt;
    }
    constexpr uint64_t kMostPositive = static_cast<uint64_t>(kInt64Max);
    if (negative) {
        if (*magnitude > kMostPositive + 1) {
            return std::nullopt;
        }
        return *magnitude == kMostPositive + 1 ? kInt64Min : -static_cast<int64_t>(*magnitude);
    }
    if (*magnitude > kMostPositive) {
        return std::nullopt;
    }
    return static_cast<int64_t>(*magnitude);
}

std::optional<uint64_t> parseSize(std::string_view text) {
    const SizeParts parts = splitSize(text);
    auto count = parseDigits(parts.digits);
    // A product that does not fit is as bad as text that is not a number.
    if (!count || *count > std::numeric_limits<uint64_t>::max() / parts.factor) {
        return std::nullopt;
    }
    return *count * parts.factor;
}

std::string sizeDigits(std::string_view text) {
    return splitSize(text).digits;
}

ConfigElementReport checkConfigElements(const ConfigDocument& document) {
    ConfigElementReport report;
    ElementWalk walk(document, report);
    for (const auto& [name, node] : document.tree()) {
        if (name == "<xmlcomment>") {
            continue;
        }
        if (name == "icecast") {
            walk.element(node, name, name, name);
        } else {
            walk.unknown(node, name, name);
        }
    }
    return report;
}
