// Test keys and signatures in the minisign text forms, made with libsodium; for tests only.
#pragma once

#include <sodium.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/crypto.h"

namespace updater::testkeys {

struct KeyPair {
  std::string id = base::crypto::RandomBytes(8);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];

  KeyPair() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
  }
  std::string PublicText(std::string_view alg = "Ed") const {
    return base::crypto::Base64(std::string(alg) + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk));
  }
  std::string Detached(std::string_view msg) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }

  struct SignOptions {
    std::string alg = "Ed";  // "ED": over the BLAKE2b-512 hash
    std::string comment = "timestamp:1700000000\tfile:pending";
    std::string eol = "\n";
    std::string idOverride;  // a key id to write in place of the real one
  };
  std::string Sign(std::string_view data, const SignOptions& o) const {
    std::string msg(data);
    if (o.alg == "ED") {
      unsigned char h[64];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      msg.assign(reinterpret_cast<const char*>(h), sizeof h);
    }
    const std::string sig = Detached(msg);
    const std::string global = Detached(sig + o.comment);
    return "untrusted comment: signature from a test key" + o.eol +
           base::crypto::Base64(o.alg + (o.idOverride.empty() ? id : o.idOverride) + sig) + o.eol +
           "trusted comment: " + o.comment + o.eol + base::crypto::Base64(global) + o.eol;
  }
  std::string Sign(std::string_view data) const { return Sign(data, SignOptions{}); }
};

}  // namespace updater::testkeys
