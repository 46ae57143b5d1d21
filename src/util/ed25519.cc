/*
 * Reads, writes and uses Ed25519 keys and signatures through OpenSSL. Text comes in through
 * decode_line, which checks the prefix and the exact size and leaves the characters to
 * base64_decode; output takes the reverse path through base64_encode. A secret key object holds
 * only its seed, and the OpenSSL key is built from it again for each call that derives or signs.
 * OpenSSL handles sit in owning pointers, so every early return frees them. Failures come back as
 * results, and as plain false from ed25519_verify.
 */
#include "util/ed25519.h"

#include <memory>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace vortan {

namespace {

constexpr std::size_t k_key_bytes = 32;
constexpr std::size_t k_signature_bytes = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Returns a view into `text`, so it is valid only as long as the caller's characters are. For "
// ab\n" first is 1 and last is 2, which gives the two characters "ab".
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view k_space = " \t\r\n";
  auto first = text.find_first_not_of(k_space);
  if (first == std::string_view::npos) {
    return {};
  }
  auto last = text.find_last_not_of(k_space);
  return text.substr(first, last - first + 1);
}

// The bytes after "ed25519:" in `line`, when they are exactly `size` bytes
// in base64.
std::optional<std::string> decode_line(std::string_view line, std::size_t size) {
  // Only the outside is trimmed. White space between the prefix and the base64 is refused by
  // base64_decode.
  line = trimmed(line);
  if (!line.starts_with(k_ed25519_prefix)) {
    return std::nullopt;
  }
  auto bytes = base64_decode(line.substr(k_ed25519_prefix.size()));
  // The size tells a key from a signature, but not a secret key from a public one: both are 32
  // bytes and share the prefix.
  if (!bytes || bytes->size() != size) {
    if (bytes) {
      // Bytes of the wrong length may still come from a secret, so they are wiped before the
      // string releases its memory.
      OPENSSL_cleanse(bytes->data(), bytes->size());
    }
    return std::nullopt;
  }
  return bytes;
}

std::string as_text(const std::array<std::uint8_t, 32>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the zero byte that
  // EVP_EncodeBlock writes at the end. For 32 bytes that is 4 * 11 + 1 = 45, and the resize below
  // leaves 44. The size must fit an int, since it is passed as one.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  constexpr std::string_view k_alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      // Padding may stand only in the last two places. Once one "=" is seen, the branch below
      // refuses any other character after it.
      if (i + 2 < text.size()) {
        return std::nullopt;
      }
      ++padding;
    } else if (padding > 0 || k_alphabet.find(text[i]) == std::string_view::npos) {
      // The alphabet is checked here because EVP_DecodeBlock would itself skip white space around
      // the text.
      return std::nullopt;
    }
  }
  // EVP_DecodeBlock writes three bytes for every four characters and fills padding with zero
  // bytes, which are cut off below. A key's 44 characters give 33 bytes, less 1 for padding; a
  // signature's 88 give 66, less 2.
  std::string out(text.size() / 4 * 3, '\0');
  int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (written < 0 || static_cast<std::size_t>(written) != out.size()) {
    return std::nullopt;
  }
  out.resize(out.size() - padding);
  // Only the one rendering of these bytes is accepted: stray bits in the
  // last character would let one key be written several ways.
  if (base64_encode(out) != text) {
    // "QQ==" and "QR==" both decode to the byte "A", but encoding it gives "QQ==", so the second
    // is refused.
    return std::nullopt;
  }
  return out;
}

// OPENSSL_cleanse is used because a plain memset before the end of an object's life may be
// optimised away. Each copy of a key has its own seed and wipes it here.
Ed25519SecretKey::~Ed25519SecretKey() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

Result<Ed25519SecretKey> Ed25519SecretKey::generate() {
  Ed25519SecretKey key;
  // Any 32 bytes are a usable seed, so nothing is checked beyond success. Only 1 means success,
  // and on failure the partly filled key is not returned.
  if (RAND_priv_bytes(key.seed_.data(), static_cast<int>(key.seed_.size())) != 1) {
    return make_error("Failed to draw a new key from the random source");
  }
  return key;
}

Result<Ed25519SecretKey> Ed25519SecretKey::parse(std::string_view line) {
  auto bytes = decode_line(line, k_key_bytes);
  if (!bytes) {
    return user_error("not a secret key: expected \"ed25519:\" and the base64 of 32 bytes");
  }
  Ed25519SecretKey key;
  // decode_line returned exactly 32 bytes, so this fills the seed and cannot run past it. The wipe
  // of the decoded copy has to come after it.
  std::copy(bytes->begin(), bytes->end(), reinterpret_cast<char*>(key.seed_.data()));
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

std::string Ed25519SecretKey::line() const {
  return std::string(k_ed25519_prefix) + base64_encode(as_text(seed_));
}

Result<Ed25519PublicKey> Ed25519SecretKey::public_key() const {
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
  Ed25519PublicKey out;
  // Holds the room available on the way in and the number of bytes written on the way out, so it
  // is compared again after the call.
  std::size_t length = out.bytes.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), out.bytes.data(), &length) != 1 ||
      length != out.bytes.size()) {
    return make_error("Failed to derive the public key");
  }
  return out;
}

// EVP_DigestSign takes the whole message in one call, as Ed25519 has no step-by-step form in this
// interface. The same key and message always give the same signature.
Result<std::string> Ed25519SecretKey::sign(std::string_view message) const {
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  std::string signature(k_signature_bytes, '\0');
  std::size_t length = signature.size();
  // Ed25519 hashes the message itself: no digest is named.
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != k_signature_bytes) {
    return make_error("Failed to sign");
  }
  return std::string(k_ed25519_prefix) + base64_encode(signature);
}

Result<Ed25519PublicKey> parse_ed25519_public_key(std::string_view line) {
  auto bytes = decode_line(line, k_key_bytes);
  if (!bytes) {
    return user_error("not a public key: expected \"ed25519:\" and the base64 of 32 bytes");
  }
  Ed25519PublicKey key;
  // Unlike the parsing of a secret key, nothing is wiped here, because a public key is not secret.
  std::copy(bytes->begin(), bytes->end(), reinterpret_cast<char*>(key.bytes.data()));
  return key;
}

std::string format_ed25519_public_key(const Ed25519PublicKey& key) {
  return std::string(k_ed25519_prefix) + base64_encode(as_text(key.bytes));
}

bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message,
                    std::string_view signature) {
  // Goes through decode_line, so white space around the signature, such as a final line break,
  // does not make it fail.
  auto raw = decode_line(signature, k_signature_bytes);
  if (!raw) {
    return false;
  }
  Pkey pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), key.bytes.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  // Each step runs only if the one before succeeded, so no null handle reaches OpenSSL. The
  // results are compared with 1 because EVP_DigestVerify can return a negative number on error,
  // which would count as true by itself.
  return pkey && ctx &&
         EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(raw->data()),
                          raw->size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace vortan
