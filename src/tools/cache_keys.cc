#include "tools/cache_keys.h"

#include <string>

#include "platform/dumpable.h"
#include "util/ed25519.h"

namespace vortan {

namespace {

// A key line is 52 bytes; anything much longer is not one.
constexpr std::size_t k_input_limit = 4096;

// Wipes the text read from standard input when it goes.
struct WipedText {
  std::string text;
  ~WipedText() {
    for (char& byte : text) {
      reinterpret_cast<volatile char&>(byte) = 0;
    }
  }
};

}  // namespace

Status cache_keygen(Console& console) {
  // The process holds a secret from here on.
  platform::stop_dumps();
  TRY_ASSIGN(Ed25519SecretKey key, Ed25519SecretKey::generate());
  console.out(key.line() + "\n");
  return ok();
}

Status cache_pubkey(Console& console, std::istream& input) {
  platform::stop_dumps();
  // The first line is the key: a line pasted at a terminal is enough.
  WipedText read;
  read.text.reserve(k_input_limit + 1);
  for (char c = 0; read.text.size() <= k_input_limit && input.get(c) && c != '\n';) {
    read.text.push_back(c);
  }
  if (read.text.size() > k_input_limit) {
    return user_error("Standard input holds more than a secret key.");
  }
  auto key = Ed25519SecretKey::parse(read.text);
  if (!key) {
    return user_error("Standard input is " + key.error().message +
                      " (as `vortan cache keygen` prints).");
  }
  TRY_ASSIGN(Ed25519PublicKey public_key, key->public_key());
  console.out(format_ed25519_public_key(public_key) + "\n");
  return ok();
}

}  // namespace vortan
