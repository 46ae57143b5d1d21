#include "cache/remote_cache.h"

#include <utility>

namespace vortan {

Error entry_fault(std::string message) {
  return make_error(std::move(message), ErrorKind::EntryFault);
}

bool is_entry_fault(const Error& error) { return error.kind == ErrorKind::EntryFault; }

}  // namespace vortan
