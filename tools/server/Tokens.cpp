/*
 * Makes tokens and picks them apart again, and computes the hashes of secrets and report contents.
 * NewToken's parts go through TokenText to become the text, and SplitToken reverses that.
 * HashSecret returns 32 raw bytes, ContentHash 64 hex digits, so the two results are not
 * interchangeable.
 */
#include "Tokens.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "Text.h"

namespace server {

std::string RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&bytes[0]), int(count)) != 1)
    throw std::runtime_error("no random bytes from the system");
  return bytes;
}

TokenParts NewToken() { return TokenParts{Hex(RandomBytes(8)), Hex(RandomBytes(32))}; }

std::string TokenText(const TokenParts& parts) {
  return "pl_" + parts.PublicId + "_" + parts.Secret;
}

bool SplitToken(const std::string& text, TokenParts* parts) {
  // 84 characters in all: the prefix fills 0 to 2, the id 3 to 18, the separator 19, the secret 20
  // to 83.
  if (text.size() != 3 + 16 + 1 + 64 || text.compare(0, 3, "pl_") != 0 || text[19] != '_')
    return false;
  std::string bytes;
  parts->PublicId = text.substr(3, 16);
  parts->Secret = text.substr(20);
  // The decoded bytes are thrown away; FromHex serves here to check the digits.
  return FromHex(parts->PublicId, &bytes) && FromHex(parts->Secret, &bytes);
}

std::string HashSecret(const std::string& salt, const std::string& secret) {
  std::string input = salt + secret;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

bool SameHash(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string ContentHash(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return Hex(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

}  // namespace server
