#pragma once

#include <string>
#include <string_view>

// Outside text (titles, stream names, user agents) made safe for the documents the server
// writes. Sources send whatever bytes they like; a single stray byte must neither break a
// JSON or XML reader nor end up as markup.

// Escapes & < > " ' as HTML entities; every other byte (UTF-8 included) is copied unchanged.
// The templates' "html_encode" callback applies it to its one string argument.
std::string htmlEscape(std::string_view text);

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD, one per maximal
// ill-formed subsequence: the same replacements the JSON library makes when it writes a
// string with error_handler_t::replace, so a title reads the same in every document.
std::string validUtf8(std::string_view text);

// validUtf8, then without the characters XML 1.0 does not allow in a document: the control
// characters other than TAB, LF and CR (C0, DEL and C1) and the non-characters U+FFFE and
// U+FFFF. Not escaped.
std::string xmlCharacters(std::string_view text);

// xmlCharacters, escaped for XML character data and attribute values: & < > " ' as entities,
// and a value of spaces only keeps its first space as "&#32;" so that it survives readers that
// drop whitespace-only text.
std::string escapeXmlText(std::string_view text);
