/*
 * Holds the one-shot sha256Hex and the incremental Sha256 to the same fixed digests, so both must
 * agree. A Sha256 object gathers input through update() until digest() or hexDigest() ends the
 * message and leaves it ready for another. randomHex has no fixed answer, so its length, alphabet
 * and variation are checked instead.
 */
#include "support/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::support {
namespace {

// Known SHA-256 digests (FIPS 180-2 examples and the empty input), fed in pieces of every
// size, since files are hashed as they are read.
TEST(Sha256Test, KnownDigestsWhateverThePieces) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(sha256Hex(c.input), c.digest);
    // SHA-256 works on 64-byte blocks: pieces of 63 or 65 leave a partial block to carry into the
    // next update.
    for (std::size_t piece : {1U, 63U, 64U, 65U, 4096U}) {
      Sha256 h;
      for (std::size_t at = 0; at < c.input.size(); at += piece) {
        h.update(std::string_view(c.input).substr(at, piece));
      }
      EXPECT_EQ(h.hexDigest(), c.digest) << "pieces of " << piece;
    }
  }
}

TEST(Sha256Test, StartsAfreshAfterEachDigest) {
  Sha256 h;
  h.update("abc");
  unsigned char raw[32];
  h.digest(raw);
  EXPECT_EQ(raw[0], 0xba);
  EXPECT_EQ(raw[31], 0xad);
  // Nothing was fed since digest(), so this is the empty input's digest; state left from "abc"
  // would change it.
  EXPECT_EQ(h.hexDigest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  h.update("abc");
  EXPECT_EQ(h.hexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RandomHexTest, GivesTwoLowercaseHexDigitsPerByteAndDiffers) {
  auto a = randomHex(16);
  auto b = randomHex(16);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->size(), 32U);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
  // Zero bytes must succeed with an empty string; an error would yield "x" and fail here.
  EXPECT_EQ(randomHex(0).value_or("x"), "");
}

}  // namespace
}  // namespace quorvane::support
