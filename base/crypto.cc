/*
 * Wraps libsodium's SHA-256, random bytes and Base64 in standard strings, with a hex encoder of
 * its own. The hash object keeps the library's state in a raw buffer that its methods cast back. A
 * hash is fed by any number of Update calls and then finished once.
 */
#include "base/crypto.h"

#include <sodium.h>

namespace base::crypto {

namespace {

void init() {
  // A function-local static, so the library is initialised on the first call only, even when
  // threads race here.
  static const bool ok = sodium_init() >= 0;
  (void)ok;
}

}  // namespace

// Stops the build if the library's state outgrows the 128 bytes the class reserves for it.
static_assert(sizeof(crypto_hash_sha256_state) <= 128);

Sha256::Sha256() {
  init();
  crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_));
}

void Sha256::Update(std::string_view data) {
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::array<uint8_t, 32> Sha256::Finish() {
  std::array<uint8_t, 32> out{};
  crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_), out.data());
  return out;
}

std::string Sha256::FinishHex() {
  const auto digest = Finish();
  return Hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.FinishHex();
}

std::string RandomBytes(size_t n) {
  init();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string RandomHex(size_t n) { return Hex(RandomBytes(n)); }

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps the shift from going negative for bytes above 127; 0xAB gives index
  // 10, then 11, hence "ab".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  init();
  // The length counts the terminating NUL: 5 input bytes give 9, of which 8 are text.
  const size_t len = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);  // the terminating NUL
  return out;
}

Result<std::string> FromBase64(std::string_view text) {
  init();
  // An upper bound that is trimmed to the decoded length below: 8 characters reserve 9 bytes,
  // though "aGVsbG8=" fills only 5.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder may stop at a foreign character and still return 0, so
  // success also requires that it reached the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return Fail("illegal base64 data");
  }
  out.resize(len);
  return out;
}

}  // namespace base::crypto
