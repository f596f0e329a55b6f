/*
 * Checks the hashes against known digests and the text forms against fixed strings.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

namespace base::crypto {
namespace {

TEST(Crypto, Sha256AndTextForms) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  // Splitting "abc" over two updates must give the digest of the whole.
  h.Update("ab");
  h.Update("c");
  EXPECT_EQ(h.FinishHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Base64("hello"), "aGVsbG8=");
  EXPECT_EQ(FromBase64("aGVsbG8=").value(), "hello");
  // Missing padding is refused, as is a character outside the alphabet.
  EXPECT_FALSE(FromBase64("aGVsbG8").has_value());
  EXPECT_FALSE(FromBase64("a$==").has_value());
  EXPECT_EQ(RandomHex(4).size(), 8u);
  EXPECT_NE(RandomBytes(16), RandomBytes(16));
}

}  // namespace
}  // namespace base::crypto
