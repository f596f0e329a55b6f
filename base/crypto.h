// Hashes, secure random bytes and their text forms (from libsodium).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::crypto {

// SHA-256 as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  void Update(std::string_view data);
  std::array<uint8_t, 32> Finish();
  std::string FinishHex();

 private:
  alignas(64) unsigned char state_[128];
};

// `n` bytes from the system's secure random source.
std::string RandomBytes(size_t n);
// 2n lower-case hexadecimal digits of n random bytes.
std::string RandomHex(size_t n);

std::string Hex(std::string_view bytes);
// Standard Base64 with padding (RFC 4648).
std::string Base64(std::string_view bytes);
Result<std::string> FromBase64(std::string_view text);

}  // namespace base::crypto
