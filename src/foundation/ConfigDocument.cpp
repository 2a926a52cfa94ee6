#include "foundation/ConfigDocument.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// The parser under Boost's read_xml: the tree is built here in the same way, so that each
// element's position in the file can be kept (the reader's own tree keeps none).
#include <boost/property_tree/detail/rapidxml.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "foundation/RegularFile.h"
#include "logger/Logger.h"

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

// Reads the markup the way the parser below does (its default flags), for what that parser
// cannot be trusted with:
// - the first element that opens more than `limit` levels deep: the parser descends one call
//   per level, so a file nested thousands deep would run it out of stack before it could
//   report anything;
// - the first markup declaration (<!DOCTYPE ...>, <!ENTITY ...>, in any letter case): the
//   parser skips it without reading it, so an entity it declares stays its own name, "&pw;",
//   wherever it is used, and that text becomes the password;
// - the first entity reference other than the five of XML itself and character references:
//   the parser keeps it as written, so the element would hold "&pw;" in place of what was
//   meant.
// Whatever the parser would refuse ends the search early, and the parser then reports it.
class MarkupScan {
  public:
    MarkupScan(const char* text, int limit) : at_(text), limit_(limit) {
        if (at_[0] == '\xEF' && at_[1] == '\xBB' && at_[2] == '\xBF') {
            at_ += 3;
        }
        while (true) {
            skipWhile(isWhiteSpace);
            if (!take('<')) {
                return;  // the end, or text outside the root the parser refuses
            }
            if (*at_ == '/' || !node()) {
                return;
            }
        }
    }

    // Where the too deep element's name begins, or null.
    const char* tooDeep() const { return tooDeep_; }
    // Where the first markup declaration begins (its "<"), or null.
    const char* declaration() const { return declaration_; }
    // Where the first entity reference the parser does not read begins (its "&"), or null.
    const char* unknownEntity() const { return unknownEntity_; }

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
    // Onto the next `c`, looking at the entity references on the way; false at the end of
    // the text.
    bool skipUntil(char c) {
        while (*at_ != c) {
            if (*at_ == '\0') {
                return false;
            }
            if (*at_ == '&') {
                entityReference();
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
    // At an "&": a reference the parser replaces ("&amp;", "&#10;") is fine, and so is an "&"
    // without a name and ";" after it, which the parser keeps as the character it is (a
    // password may hold one). A name and ";" is an entity that nothing declares.
    void entityReference() {
        const char* name = at_ + 1;
        if (*name == '#' || unknownEntity_ != nullptr) {
            return;
        }
        const char* end = name;
        while (std::isalnum(static_cast<unsigned char>(*end)) || *end == '_' || *end == '-' ||
               *end == '.' || *end == ':') {
            ++end;
        }
        if (end == name || *end != ';') {
            return;
        }
        const std::string_view entity(name, static_cast<size_t>(end - name));
        if (entity != "amp" && entity != "lt" && entity != "gt" && entity != "quot" &&
            entity != "apos") {
            unknownEntity_ = at_;
        }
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
            if (declaration_ == nullptr) {
                declaration_ = at_ - 1;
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
            tooDeep_ = name;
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
    const char* tooDeep_ = nullptr;
    const char* declaration_ = nullptr;
    const char* unknownEntity_ = nullptr;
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
    const MarkupScan scan(start, kMostDepth);
    if (scan.tooDeep() != nullptr) {
        throw pt::xml_parser_error(
            "elements nested more than " + std::to_string(kMostDepth) + " levels deep", path,
            lineOfText(scan.tooDeep()));
    }
    // The configuration needs no document type: what one declares would be read as written,
    // not as declared (an entity "&pw;" as those four characters, a password anybody who sees
    // the file's markup can send).
    if (scan.declaration() != nullptr) {
        throw pt::xml_parser_error(
            "a document type declaration (<!DOCTYPE ...>, <!ENTITY ...>) is not allowed: the "
            "configuration takes none, and the entities it declares would not be expanded",
            path, lineOfText(scan.declaration()));
    }
    // The name is not shown: it may be part of a password.
    if (scan.unknownEntity() != nullptr) {
        throw pt::xml_parser_error(
            "an entity reference that is not declared: only &amp; &lt; &gt; &quot; &apos; and "
            "character references such as &#38; are taken (write & as &amp;)",
            path, lineOfText(scan.unknownEntity()));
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
    // The parser takes any number of root elements; only the first would be read, and a
    // second one (appended by a script, with new passwords) would be dropped without a word.
    const rapidxml::xml_node<char>* root = nullptr;
    for (auto* node = document.first_node(); node; node = node->next_sibling()) {
        if (node->type() != rapidxml::node_element) {
            continue;
        }
        if (root != nullptr) {
            throw pt::xml_parser_error(
                "a second root element <" +
                    escapeLogValue(std::string_view(node->name(), node->name_size())) +
                    "> after <" +
                    escapeLogValue(std::string_view(root->name(), root->name_size())) +
                    ">: a file has one root element, <icecast>, with every setting inside it",
                path, lineOfText(node->name()));
        }
        root = node;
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
