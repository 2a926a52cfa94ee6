#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class ConfigDocument;

// What the configuration reader knows of the file: every element it reads, and for the
// elements that hold a number the values they may take.

// How a numeric setting is written.
enum class NumberForm {
    Whole,   // a whole number in [min, max]
    Switch,  // a whole number in [min, max]: 0 is off, any other is on
    Size,    // bytes, optionally with the suffix kb, mb, gb or tb ("10MB"), in [min, max]
};

struct NumericSetting {
    std::string_view path;  // "icecast.listen-socket.port"; a mount's keys under icecast.mount
    NumberForm form;
    int64_t min;
    int64_t max;
    std::string_view word = {};  // a word allowed in place of a number ("auto"), or empty
    // When not 0, the largest value is also at most this many per processor of the machine.
    int64_t perProcessor = 0;
};

// The numeric settings with their ranges.
const std::vector<NumericSetting>& numericSettings();

// The largest value a setting takes on this machine.
int64_t largestValue(const NumericSetting& setting);

// The one reading of a whole number in the file: white space, an optional sign, decimal
// digits, white space. Empty when the text is anything else or does not fit in 64 bits.
// A setting that cannot be negative refuses any sign (see checkConfigElements).
std::optional<int64_t> parseWholeNumber(std::string_view text);

// A size as the file writes it: white space, decimal digits, optionally one suffix kb, mb,
// gb or tb in any letter case, white space ("10MB", " 512 "; not "10 MB" or "1kb0kb"). Empty
// when the text is anything else or the bytes do not fit in 64 bits.
std::optional<uint64_t> parseSize(std::string_view text);

// The digits of a size as parseSize reads them (what a message about a bad size shows): the
// text without the white space around it, and, when it ends in a suffix, in lower case
// without that suffix.
std::string sizeDigits(std::string_view text);

// What the elements of a file say about it: values the server does not start on (a number
// outside its setting's range, a password hash that can never match, an authentication other
// than by URL, a repeated element that holds credentials; each one a message naming the
// element and where it is), elements the reader does not know (a message with the element's
// path and line; such an element is ignored, with everything inside it), and other single
// elements written more than once (a message with their lines: only the first is read).
struct ConfigElementReport {
    std::vector<std::string> invalidValues;
    std::vector<std::string> unknownElements;
    std::vector<std::string> repeatedElements;
};

ConfigElementReport checkConfigElements(const ConfigDocument& document);

// Raised by the reader when a numeric setting holds a value outside its range: the server
// does not start on a guess of what was meant. The text holds one line per such value.
class InvalidSettingError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
