#pragma once

#include <concepts>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

// Writes an XML document in the layout of the status documents, element by element and
// without building a tree: the declaration line naming version "1.0" and encoding "utf-8";
// each element on its own line, indented by four spaces per level below the root; a leaf
// with text on one line; a leaf without text in the self-closing form. Text and attribute
// values go through escapeXmlText, so whatever bytes a source sent, the document stays
// well-formed.
//
// An element opened with open() must get at least one child before close(). A document
// with no element at all is the declaration line alone.
class XmlDocumentWriter {
  public:
    XmlDocumentWriter();

    void open(std::string_view name);
    void open(std::string_view name, std::string_view attribute, std::string_view value);
    void close();

    void leaf(std::string_view name, std::string_view text);
    template <std::integral Number>
    void leaf(std::string_view name, Number value) {
        writeLeaf(name, fmt::format_int(value).str());
    }

    // The document; every element must be closed.
    std::string finish() &&;

  private:
    void indent();
    void writeLeaf(std::string_view name, std::string_view escapedText);

    std::string out_;
    std::vector<std::string> open_;
};
