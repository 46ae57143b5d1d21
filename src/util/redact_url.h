#pragma once

#include <string>
#include <string_view>

namespace vortan {

// `url` fit to show: everything between "://" and the last "@" (user name
// and password, whatever characters they hold) replaced by "***", the rest
// as it is. Pure.
std::string redact_url(std::string_view url);

}  // namespace vortan
