#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include <boost/property_tree/ptree.hpp>

// The configuration file as a property tree, the way Boost's XML reader gives it without
// trimming (values exactly as written between the tags, attributes under "<xmlattr>",
// comments as "<xmlcomment>" entries), together with the line on which each element begins,
// so that messages about the file can point into it.
//
// Neither copyable nor movable: the lines are keyed by the tree's own nodes.
class ConfigDocument {
  public:
    // The deepest nesting of elements a file may have (the root is level 1). The reader's own
    // elements lie at most 6 levels deep (a virtual host's CORS origin); the rest is room for
    // elements it does not know, which are only warned about.
    static constexpr int kMostDepth = 32;
    // The largest file read, in bytes: far more than any configuration holds (a thousand
    // mounts take well under a megabyte), so that a file that never ends is refused.
    static constexpr size_t kLargestFile = 8 * 1024 * 1024;

    // Throws boost::property_tree::xml_parser_error naming the file (and, for a syntax error,
    // the line) when the file cannot be read, is not a regular file, is larger than
    // kLargestFile, is not well-formed XML (an end tag that does not name the element it
    // closes, a second root element included), nests elements more than kMostDepth levels
    // deep, holds a document type or other markup declaration (<!DOCTYPE ...>, <!ENTITY ...>),
    // or refers to an entity other than XML's own five.
    explicit ConfigDocument(const std::string& path);
    ConfigDocument(const ConfigDocument&) = delete;
    ConfigDocument& operator=(const ConfigDocument&) = delete;

    const boost::property_tree::ptree& tree() const { return tree_; }
    const std::string& path() const { return path_; }
    // The line (from 1) on which an element of tree() begins; 0 for any other node.
    int lineOf(const boost::property_tree::ptree& element) const;

  private:
    std::string path_;
    boost::property_tree::ptree tree_;
    std::unordered_map<const boost::property_tree::ptree*, int> lines_;
};
