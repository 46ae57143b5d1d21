#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vortan {

// An incremental SHA-256 digest (OpenSSL's EVP interface). One thread at a
// time per object.
class Sha256 {
 public:
  // A fresh digest; an error when the crypto library cannot provide one.
  static Result<Sha256> create();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  // Feeds `bytes` into the digest.
  void update(std::string_view bytes);
  // Feeds `value` as eight bytes, least significant first.
  void update_number(std::uint64_t value);
  // Feeds the length of `text` (as `update_number`), then `text`: no two
  // sequences of texts fed this way feed the same bytes.
  void update_counted(std::string_view text);
  // Ends the digest and returns it as 64 lowercase hexadecimal digits. The
  // object cannot be fed afterwards.
  Result<std::string> finish_hex();

 private:
  Sha256();
  // Hands the gathered short feeds to the library.
  void flush();
  struct Context;
  std::unique_ptr<Context> context_;
  bool failed_ = false;
};

// The SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
Result<std::string> sha256_hex(std::string_view bytes);

// Whether `text` has the form of a digest: exactly 64 lowercase hexadecimal
// digits. Every stored or received digest is checked with this. Pure.
bool is_hex_digest(std::string_view text);

}  // namespace vortan
