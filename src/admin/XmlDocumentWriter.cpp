/*
 * Keeps the document in one string and the names of open elements in a stack. Each open() pushes a
 * name, close() pops it and writes the matching end tag, and the depth of the stack sets the
 * indentation.
 */
#include "admin/XmlDocumentWriter.h"

#include <cassert>

#include "foundation/MarkupText.h"

XmlDocumentWriter::XmlDocumentWriter() : out_("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n") {}

void XmlDocumentWriter::indent() {
    // The indent is the depth times four: the root sits at column 0 and its children at 4, so
    // three open elements give twelve spaces.
    out_.append(open_.size() * 4, ' ');
}

void XmlDocumentWriter::open(std::string_view name) {
    indent();
    fmt::format_to(std::back_inserter(out_), "<{}>\n", name);
    open_.emplace_back(name);
}

void XmlDocumentWriter::open(std::string_view name, std::string_view attribute,
                             std::string_view value) {
    indent();
    fmt::format_to(std::back_inserter(out_), "<{} {}=\"{}\">\n", name, attribute,
                   escapeXmlText(value));
    open_.emplace_back(name);
}

void XmlDocumentWriter::close() {
    assert(!open_.empty());
    // The name is popped before indent() runs, so the end tag lines up with its start tag.
    std::string name = std::move(open_.back());
    open_.pop_back();
    indent();
    fmt::format_to(std::back_inserter(out_), "</{}>\n", name);
}

void XmlDocumentWriter::leaf(std::string_view name, std::string_view text) {
    writeLeaf(name, escapeXmlText(text));
}

void XmlDocumentWriter::writeLeaf(std::string_view name, std::string_view escapedText) {
    indent();
    if (escapedText.empty()) {
        fmt::format_to(std::back_inserter(out_), "<{}/>\n", name);
    } else {
        fmt::format_to(std::back_inserter(out_), "<{}>{}</{}>\n", name, escapedText, name);
    }
}

std::string XmlDocumentWriter::finish() && {
    assert(open_.empty());
    return std::move(out_);
}
