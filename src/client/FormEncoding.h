#pragma once

#include <map>
#include <string>
#include <string_view>

// Form encoding of one name or value: letters and digits pass, a space becomes "+",
// every other byte becomes "%" and two upper-case hex digits ("-", ".", "_", "~" included).
std::string urlEncode(std::string_view text);

// name=value pairs joined by "&", each side form-encoded, in the map's order.
std::string encodeForm(const std::map<std::string, std::string>& params);
