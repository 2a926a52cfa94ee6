#include "foundation/ConfigDocument.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

// The parser under Boost's read_xml: the tree is built here in the same way, so that each
// element's position in the file can be kept (the reader's own tree keeps none).
#include <boost/property_tree/detail/rapidxml.hpp>
#include <boost/property_tree/xml_parser.hpp>

namespace pt = boost::property_tree;
namespace rapidxml = boost::property_tree::detail::rapidxml;

namespace {

// Offsets of the line ends of the file as read, before the parser writes into the buffer.
class LineIndex {
  public:
    explicit LineIndex(const std::vector<char>& text) {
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

}  // namespace

ConfigDocument::ConfigDocument(const std::string& path) : path_(path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        throw pt::xml_parser_error("cannot open file", path, 0);
    }
    std::vector<char> text{std::istreambuf_iterator<char>(stream),
                           std::istreambuf_iterator<char>()};
    if (stream.bad()) {
        throw pt::xml_parser_error("read error", path, 0);
    }
    const LineIndex lines(text);
    text.push_back('\0');
    const char* const start = text.data();
    auto lineOfText = [&](const char* where) {
        return lines.lineAt(static_cast<size_t>(where - start));
    };

    rapidxml::xml_document<char> document;
    try {
        // What read_xml does without flags: comments kept, no white space trimmed.
        document.parse<rapidxml::parse_comment_nodes>(text.data());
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
