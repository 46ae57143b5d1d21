#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vortan {

// Ed25519 keys and signatures (RFC 8032), written as one line of text:
// "ed25519:" and the standard base64 (with padding) of the 32-byte secret
// seed or public key, or of the 64-byte signature.
inline constexpr std::string_view k_ed25519_prefix = "ed25519:";

// A public key: whoever holds it can check signatures, never make one.
struct Ed25519PublicKey {
  std::array<std::uint8_t, 32> bytes{};

  bool operator==(const Ed25519PublicKey&) const = default;
};

// A secret key, by its 32-byte seed. The bytes are wiped when it goes.
class Ed25519SecretKey {
 public:
  Ed25519SecretKey() = default;
  ~Ed25519SecretKey();
  Ed25519SecretKey(const Ed25519SecretKey& other) = default;
  Ed25519SecretKey& operator=(const Ed25519SecretKey& other) = default;

  // A fresh key from the system's random source.
  static Result<Ed25519SecretKey> generate();
  // The key `line` writes ("ed25519:<base64 of 32 bytes>"; white space
  // around it is ignored). The error never repeats the text.
  static Result<Ed25519SecretKey> parse(std::string_view line);

  // "ed25519:<base64 of the seed>": the secret itself.
  std::string line() const;
  Result<Ed25519PublicKey> public_key() const;
  // The 64-byte signature of `message`, as "ed25519:<base64>".
  Result<std::string> sign(std::string_view message) const;

 private:
  std::array<std::uint8_t, 32> seed_{};
};

// The public key `line` writes; an error naming what is wrong otherwise.
Result<Ed25519PublicKey> parse_ed25519_public_key(std::string_view line);
std::string format_ed25519_public_key(const Ed25519PublicKey& key);

// Whether `signature` ("ed25519:<base64 of 64 bytes>") is `key`'s signature
// of `message`. Anything malformed is simply not.
bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message,
                    std::string_view signature);

// Standard base64 with padding, and its strict inverse (nothing for text
// that is not exactly such a rendering).
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace vortan
