#pragma once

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
    // Throws boost::property_tree::xml_parser_error naming the file (and, for a syntax error,
    // the line) when the file cannot be read or is not well-formed XML.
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
