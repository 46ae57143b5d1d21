#pragma once

#include <string>
#include <string_view>

namespace vortan {

// `url` fit to show: a password in its user part ("user:secret@host")
// replaced by "***", the rest as it is. Pure.
std::string redact_url(std::string_view url);

}  // namespace vortan
