#pragma once

#include <string_view>

namespace vortan {

// `text` without the ASCII white space (space, tab, line feed, carriage
// return, form feed, vertical tab) at either end.
std::string_view trim(std::string_view text);

}  // namespace vortan
