#include "foundation/ConfigDocument.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// The parser under Boost's read_xml: the tree is built here in the same way, so that each
// element's position in the file can be kept (the reader's own tree keeps none).
#include <boost/property_tree/detail/rapidxml.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "foundation/RegularFile.h"

namespace pt = boost::property_tree;
namespace rapidxml = boost::property_tree::detail::rapidxml;

namespace {

// Offsets of the line ends of the file as read, before the parser writes into the buffer.
class LineIndex {
  public:
    explicit LineIndex(std::string_view text) {
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') {
                ends_.push_back(i);
            }
        }
    }
    int lineAt(size_t offset) const {
        auto before = std::lower_bound(ends_.begin(), ends_.end(), offset);
        return static_cast<int>(before - ends_.begin()) + 1;
    }

  private:
    std::vector<size_t> ends_;
};

// Finds the first element that opens more than `limit` levels deep, reading the text the way
// the parser below does (its default flags): the parser descends one call per level, so a
// file nested thousands deep would run it out of stack before it could report anything.
// Whatever the parser would refuse ends the search early, and the parser then reports it.
class NestingScan {
  public:
    NestingScan(const char* text, int limit) : at_(text), limit_(limit) {}

    // Where the too deep element's name begins, or null.
    const char* tooDeep() {
        if (at_[0] == '\xEF' && at_[1] == '\xBB' && at_[2] == '\xBF') {
            at_ += 3;
        }
        while (true) {
            skipWhile(isWhiteSpace);
            if (!take('<')) {
                return nullptr;  // the end, or text outside the root the parser refuses
            }
            if (*at_ == '/' || !node()) {
                return found_;
            }
        }
    }

  private:
    static bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    static bool isNameChar(char c) {
        return c != '\0' && !isWhiteSpace(c) && c != '/' && c != '>' && c != '?';
    }
    static bool isAttributeNameChar(char c) {
        return isNameChar(c) && c != '<' && c != '=' && c != '!';
    }
    void skipWhile(bool (*test)(char)) {
        while (test(*at_)) {
            ++at_;
        }
    }
    // Onto the next `c`; false at the end of the text.
    bool skipUntil(char c) {
        while (*at_ != c) {
            if (*at_ == '\0') {
                return false;
            }
            ++at_;
        }
        return true;
    }
    // Past `c` when it comes next.
    bool take(char c) {
        if (*at_ != c) {
            return false;
        }
        ++at_;
        return true;
    }
    // Past the first `end` after the current position; false at the end of the text.
    bool skipPast(const char* end) {
        const char* found = std::strstr(at_, end);
        if (found == nullptr) {
            return false;
        }
        at_ = found + std::strlen(end);
        return true;
    }
    bool startsWith(const char* text) const {
        return std::strncmp(at_, text, std::strlen(text)) == 0;
    }

    // A node after its "<"; false when the search ends (too deep, or nothing more to read).
    bool node() {
        if (*at_ == '?') {
            return skipPast("?>");
        }
        if (*at_ == '!') {
            if (startsWith("!--")) {
                return skipPast("-->");
            }
            if (startsWith("![CDATA[")) {
                return skipPast("]]>");
            }
            if (startsWith("!DOCTYPE") && isWhiteSpace(at_[8])) {
                return doctype();
            }
            return skipPast(">");
        }
        return element();
    }

    bool doctype() {
        while (*at_ != '>') {
            if (*at_ == '\0') {
                return false;
            }
            if (*at_ == '[') {
                ++at_;
                for (int brackets = 1; brackets > 0; ++at_) {
                    if (*at_ == '\0') {
                        return false;
                    }
                    brackets += *at_ == '[' ? 1 : *at_ == ']' ? -1 : 0;
                }
            } else {
                ++at_;
            }
        }
        ++at_;
        return true;
    }

    bool element() {
        const char* name = at_;
        skipWhile(isNameChar);
        if (at_ == name) {
            return false;
        }
        skipWhile(isWhiteSpace);
        while (isAttributeNameChar(*at_)) {
            skipWhile(isAttributeNameChar);
            skipWhile(isWhiteSpace);
            if (!take('=')) {
                return false;
            }
            skipWhile(isWhiteSpace);
            const char quote = *at_;
            if ((quote != '"' && quote != '\'') || !take(quote) || !skipUntil(quote)) {
                return false;
            }
            ++at_;
            skipWhile(isWhiteSpace);
        }
        if (take('/')) {
            return take('>');
        }
        if (!take('>')) {
            return false;
        }
        if (++depth_ > limit_) {
            found_ = name;
            return false;
        }
        return contents();
    }

    // The children and text of an open element, up to its closing tag.
    bool contents() {
        while (skipUntil('<')) {
            ++at_;
            if (take('/')) {
                skipWhile(isNameChar);
                skipWhile(isWhiteSpace);
                --depth_;
                return take('>');
            }
            if (!node()) {
                return false;
            }
        }
        return false;
    }

    const char* at_;
    const int limit_;
    int depth_ = 0;
    const char* found_ = nullptr;
};

// The file's bytes. Only a regular file of at most ConfigDocument::kLargestFile bytes is read
// (readRegularFile): a device, a FIFO or a directory given in its place would be read for ever
// or block.
std::string readWholeFile(const std::string& path) {
    RegularFileRead read = readRegularFile(path, ConfigDocument::kLargestFile);
    switch (read.error) {
        case FileReadError::None:
            break;
        case FileReadError::CannotOpen:
            throw pt::xml_parser_error("cannot open file", path, 0);
        case FileReadError::NotRegular:
            throw pt::xml_parser_error("not a regular file", path, 0);
        case FileReadError::TooLarge:
            throw pt::xml_parser_error("larger than " +
                                           std::to_string(ConfigDocument::kLargestFile) +
                                           " bytes, more than any configuration file holds",
                                       path, 0);
        case FileReadError::ReadFailed:
            throw pt::xml_parser_error("read error", path, 0);
    }
    return std::move(read.bytes);
}

}  // namespace

ConfigDocument::ConfigDocument(const std::string& path) : path_(path) {
    std::string text = readWholeFile(path);
    const LineIndex lines(text);
    text.push_back('\0');
    const char* const start = text.data();
    auto lineOfText = [&](const char* where) {
        return lines.lineAt(static_cast<size_t>(where - start));
    };
    if (const char* tooDeep = NestingScan(start, kMostDepth).tooDeep()) {
        throw pt::xml_parser_error(
            "elements nested more than " + std::to_string(kMostDepth) + " levels deep", path,
            lineOfText(tooDeep));
    }

    rapidxml::xml_document<char> document;
    try {
        // What read_xml does without flags (comments kept, no white space trimmed), except that
        // an end tag must name the element it closes: "<a>x</b>" is not XML, and a misspelt
        // end tag would otherwise pass unnoticed.
        document.parse<rapidxml::parse_comment_nodes | rapidxml::parse_validate_closing_tags>(
            text.data());
    } catch (const rapidxml::parse_error& e) {
        throw pt::xml_parser_error(e.what(), path, lineOfText(e.where<char>()));
    }

    // Depth first, as read_xml builds its tree. Data and CDATA sections of an element are
    // joined into its value; other node kinds are left out.
    auto copy = [&](auto& self, const rapidxml::xml_node<char>* node, pt::ptree& parent) -> void {
        switch (node->type()) {
            case rapidxml::node_element: {
                pt::ptree& element =
                    parent.push_back({std::string(node->name(), node->name_size()), pt::ptree()})
                        ->second;
                lines_[&element] = lineOfText(node->name());
                if (node->first_attribute() != nullptr) {
                    pt::ptree& attributes =
                        element.push_back({pt::xml_parser::xmlattr<std::string>(), pt::ptree()})
                            ->second;
                    for (auto* a = node->first_attribute(); a; a = a->next_attribute()) {
                        attributes.push_back({std::string(a->name(), a->name_size()),
                                              pt::ptree(std::string(a->value(), a->value_size()))});
                    }
                }
                for (auto* child = node->first_node(); child; child = child->next_sibling()) {
                    self(self, child, element);
                }
                break;
            }
            case rapidxml::node_data:
            case rapidxml::node_cdata:
                parent.data() += std::string(node->value(), node->value_size());
                break;
            case rapidxml::node_comment:
                parent.push_back({pt::xml_parser::xmlcomment<std::string>(),
                                  pt::ptree(std::string(node->value(), node->value_size()))});
                break;
            default:
                break;
        }
    };
    for (auto* child = document.first_node(); child; child = child->next_sibling()) {
        copy(copy, child, tree_);
    }
}

int ConfigDocument::lineOf(const pt::ptree& element) const {
    auto it = lines_.find(&element);
    return it == lines_.end() ? 0 : it->second;
}
