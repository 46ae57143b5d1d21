#pragma once

#include <istream>

#include "base/console.h"
#include "base/error.h"

namespace vortan {

// `vortan cache keygen`: prints a new secret signing key, one line
// "ed25519:<base64 of the 32-byte seed>", on standard output.
Status cache_keygen(Console& console);

// `vortan cache pubkey`: reads a secret key line, the first line of `input`
// (at most a few KiB; white space around it is ignored), and prints its
// public key, one line "ed25519:<base64 of the 32-byte key>". A user error,
// never repeating what was read, when the input is not a secret key.
Status cache_pubkey(Console& console, std::istream& input);

}  // namespace vortan
