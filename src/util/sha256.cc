#include "util/sha256.h"

#include <algorithm>

#include <openssl/evp.h>

namespace vortan {

namespace {

// The digest's implementation, looked up once per process: an implicit
// look-up in every digest costs more than hashing a short text.
const EVP_MD* sha256_method() {
  static const EVP_MD* const method = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return method;
}

}  // namespace

struct Sha256::Context {
  EVP_MD_CTX* ctx = nullptr;
  // Short feeds (lengths, names) gather here and reach the library in one
  // call.
  unsigned char pending[256];
  std::size_t pending_size = 0;
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() = default;
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Result<Sha256> Sha256::create() {
  Sha256 digest;
  digest.context_ = std::make_unique<Context>();
  digest.context_->ctx = EVP_MD_CTX_new();
  if (digest.context_->ctx == nullptr ||
      EVP_DigestInit_ex(digest.context_->ctx, sha256_method(), nullptr) != 1) {
    return make_error("Failed to start a SHA-256 digest");
  }
  return digest;
}

void Sha256::update(std::string_view bytes) {
  if (failed_ || bytes.empty()) {
    return;
  }
  Context& context = *context_;
  if (bytes.size() > sizeof context.pending - context.pending_size) {
    flush();
    if (bytes.size() > sizeof context.pending) {
      if (!failed_ && EVP_DigestUpdate(context.ctx, bytes.data(), bytes.size()) != 1) {
        failed_ = true;
      }
      return;
    }
  }
  std::copy(bytes.begin(), bytes.end(), context.pending + context.pending_size);
  context.pending_size += bytes.size();
}

void Sha256::flush() {
  Context& context = *context_;
  if (context.pending_size > 0 &&
      EVP_DigestUpdate(context.ctx, context.pending, context.pending_size) != 1) {
    failed_ = true;
  }
  context.pending_size = 0;
}

void Sha256::update_number(std::uint64_t value) {
  char bytes[8];
  for (char& byte : bytes) {
    byte = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
  update(std::string_view(bytes, sizeof bytes));
}

void Sha256::update_counted(std::string_view text) {
  update_number(text.size());
  update(text);
}

Result<std::string> Sha256::finish_hex() {
  unsigned char raw[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!failed_) {
    flush();
  }
  if (failed_ || EVP_DigestFinal_ex(context_->ctx, raw, &length) != 1) {
    failed_ = true;
    return make_error("Failed to compute a SHA-256 digest");
  }
  failed_ = true;  // a finished context takes no more input
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(static_cast<std::size_t>(length) * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(k_digits[raw[i] >> 4]);
    hex.push_back(k_digits[raw[i] & 0x0F]);
  }
  return hex;
}

Result<std::string> sha256_hex(std::string_view bytes) {
  TRY_ASSIGN(Sha256 digest, Sha256::create());
  digest.update(bytes);
  return digest.finish_hex();
}

bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace vortan
