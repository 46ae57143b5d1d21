#pragma once

#include <string>

namespace vortan::platform {

// The operating system and processor this program was built for, such as
// "linux-x86_64" or "macos-aarch64".
std::string system_name();

}  // namespace vortan::platform
