#pragma once
// Upload and viewer tokens, and login sessions: random secrets of which the
// database keeps only a salted SHA-256 hash.
//
// A token reads "pl_" + 16 hex digits (its public id, the row it is looked
// up by) + "_" + 64 hex digits (the secret). The id alone opens nothing.
#include <string>

namespace server {

// `count` random bytes from the system's generator (OpenSSL's, seeded from
// the kernel); throws when it has none to give.
std::string RandomBytes(size_t count);

struct TokenParts {
  std::string PublicId;  // 16 hex digits
  std::string Secret;    // 64 hex digits
};
// A new token's parts, and its text.
TokenParts NewToken();
std::string TokenText(const TokenParts& parts);
// False for anything not of the token's form.
bool SplitToken(const std::string& text, TokenParts* parts);

// SHA-256 over salt and secret.
std::string HashSecret(const std::string& salt, const std::string& secret);
// Constant-time comparison of two hashes.
bool SameHash(const std::string& a, const std::string& b);

// SHA-256 of bytes, as 64 hex digits: a report's content key.
std::string ContentHash(const std::string& bytes);

}  // namespace server
