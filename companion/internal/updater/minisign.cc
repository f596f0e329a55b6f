// Detached minisign signatures (Ed25519), checked with libsodium.
//
// A public key is base64 of 42 bytes: "Ed", an 8-byte key id, the 32-byte Ed25519 key. A signature file
// has four lines: an untrusted comment, base64 of 74 bytes ("Ed" or "ED", the key id, the 64-byte
// signature of the data, or with "ED" of its BLAKE2b-512 hash), "trusted comment: " and its text, and
// base64 of the 64-byte global signature over the signature bytes followed by that text.
#include <sodium.h>

#include <array>
#include <cstring>

#include "base/crypto.h"
#include "companion/internal/updater/updater.h"

namespace updater {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Standard padded base64; line breaks inside it are skipped.
base::Result<std::string> decode64(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') plain.push_back(c);
  }
  if (plain.size() % 4 != 0) return base::Fail("illegal base64 data");
  return base::crypto::FromBase64(plain);
}

struct Signature {
  std::string algorithm;  // 2 bytes
  std::string keyID;      // 8 bytes
  std::string sig;        // 64 bytes
  std::string trustedLine;
  std::string global;     // 64 bytes
};

base::Result<Signature> decodeSignature(std::string_view text) {
  std::string_view parts[4];
  size_t n = 0;
  while (n < 3) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    parts[n++] = text.substr(0, nl);
    text = text.substr(nl + 1);
  }
  if (n < 3) return base::Fail("Incomplete encoded signature");
  parts[3] = text;
  auto cutCR = [](std::string_view s) { return s.ends_with('\r') ? s.substr(0, s.size() - 1) : s; };
  auto bin = decode64(parts[1]);
  if (!bin || bin->size() != 74) return base::Fail("Invalid encoded signature");
  auto global = decode64(parts[3]);
  if (!global || global->size() != 64) return base::Fail("Invalid encoded signature");
  return Signature{.algorithm = bin->substr(0, 2),
                   .keyID = bin->substr(2, 8),
                   .sig = bin->substr(10, 64),
                   .trustedLine = std::string(cutCR(parts[2])),
                   .global = std::move(*global)};
}

bool ed25519(std::string_view sig, std::string_view message, std::string_view key) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

base::Status check(const std::string& key, const Signature& s, std::string_view data) {
  if (key.compare(0, 2, "Ed") != 0) return base::Fail("Incompatible signature algorithm");
  const bool prehashed = s.algorithm == "ED";
  if (!prehashed && s.algorithm != "Ed") return base::Fail("Unsupported signature algorithm");
  if (key.compare(2, 8, s.keyID) != 0) return base::Fail("Incompatible key identifiers");
  if (!std::string_view(s.trustedLine).starts_with(kTrustedPrefix)) {
    return base::Fail("Unexpected format for the trusted comment");
  }
  const std::string_view pk = std::string_view(key).substr(10, 32);
  bool good = false;
  if (prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    static_assert(crypto_generichash_BYTES_MAX == 64);
    if (crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0) != 0) {
      return base::Fail("Invalid signature");
    }
    good = ed25519(s.sig, std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()), pk);
  } else {
    good = ed25519(s.sig, data, pk);
  }
  if (!good) return base::Fail("Invalid signature");
  const std::string signed_ = s.sig + s.trustedLine.substr(kTrustedPrefix.size());
  if (!ed25519(s.global, signed_, pk)) return base::Fail("Invalid global signature");
  return base::Ok();
}

}  // namespace

base::Status Verify(std::string_view public_key, std::string_view data, std::string_view signature) {
  if (sodium_init() < 0) return base::Fail("the signature does not verify: libsodium cannot start");
  auto key = decode64(public_key);
  if (!key || key->size() != 42) {
    return base::Fail(base::Wrap(base::Error("Invalid encoded public key"), "the embedded public key is unreadable"));
  }
  auto sig = decodeSignature(signature);
  if (!sig) return base::Fail(base::Wrap(sig.error(), "the signature is unreadable"));
  if (auto s = check(*key, *sig, data); !s) return base::Fail(base::Wrap(s.error(), "the signature does not verify"));
  return base::Ok();
}

}  // namespace updater
