#include "config/interpolate.h"

namespace vortan {

VariableMap build_variable_map(const Config&, const platform::Env&, const std::map<std::string, std::string>&) { return {}; }

std::string interpolate_command(std::string_view cmd, const std::vector<std::string>&, const VariableMap&) { return std::string(cmd); }

}  // namespace vortan
