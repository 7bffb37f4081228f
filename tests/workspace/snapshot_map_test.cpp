/*
 * Checks how file hashes are held by a snapshot: as a parsed digest when the text is a well-formed
 * lowercase hash, and otherwise as the original text. The parser is tested first, then the builder
 * that feeds a sorted snapshot, then equality between the two forms.
 */
#include "workspace/snapshot_map.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/printers.hpp"

namespace quorvane::workspace {
namespace {

const std::string kHashA = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kHashB = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Names the form each hash is held in, because equality treats a digest and its text as the same
// and would not reveal it.
std::string listing(const Snapshot& s) {
  std::string out;
  for (const auto& [path, hash] : s) {
    out += std::string(path) + (hash.digest() ? " digest " : " text ") + hash.hex() + "\n";
  }
  return out;
}

TEST(FileHashesTest, DigestText) {
  auto d = parseDigestHex(kHashA);
  ASSERT_TRUE(d);
  EXPECT_EQ(digestHex(*d), kHashA);
  std::string upper = kHashA;
  upper[0] = 'B';
  // One uppercase digit is enough for refusal, since printing the digest would give lowercase and
  // lose the original text. The other inputs have 63, 65, 3, 64 non-hex and 0 characters.
  for (const std::string& text : {upper, kHashA.substr(1), kHashA + "0", std::string("abc"),
                                  std::string(64, 'g'), std::string()}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseDigestHex(text));
  }
}

TEST(FileHashesTest, BuilderSortsKeepsLastAndKeepsOddTextAsIs) {
  SnapshotBuilder b;
  b.add("b", std::string_view(kHashA));
  b.add("a/x", std::string_view("not a hash"));
  b.add("a.txt", std::string_view(kHashB));
  b.add("b", std::string_view(kHashB));
  b.add("\xff", std::string_view(""));
  b.add("a/x", std::string_view(kHashA + "X"));
  Snapshot s = std::move(b).take();
  // Paths sort as unsigned bytes: '.' (0x2E) precedes '/' (0x2F), and 0xFF comes last. The
  // 65-character hash stays text.
  EXPECT_EQ(listing(s), "a.txt digest " + kHashB + "\na/x text " + kHashA + "X\nb digest " +
                            kHashB + "\n\xff text \n");
  ASSERT_TRUE(s.find("b"));
  EXPECT_TRUE(*s.find("b") == kHashB);
  EXPECT_FALSE(*s.find("b") == kHashA);
  EXPECT_FALSE(s.find("a"));
  EXPECT_FALSE(s.find("c"));
  EXPECT_TRUE(*s.find("a/x") == kHashA + "X");
}

TEST(FileHashesTest, EqualityAcrossForms) {
  Digest d = *parseDigestHex(kHashA);
  struct Case {
    std::string name;
    HashView a, b;
    bool equal;
  } cases[] = {
      {"digest and its text", HashView(&d), HashView(std::string_view(kHashA)), true},
      {"digest and upper case", HashView(&d), HashView(std::string_view("BA78")), false},
      {"two texts", HashView(std::string_view("x")), HashView(std::string_view("x")), true},
      {"empty text", HashView(std::string_view("")), HashView(&d), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    // Swapped operands must give the same answer.
    EXPECT_EQ(c.b == c.a, c.equal);
  }
  EXPECT_EQ((Snapshot{{"a", kHashA}}), (Snapshot{{"a", kHashA}}));
  EXPECT_FALSE((Snapshot{{"a", kHashA}}) == (Snapshot{{"a", kHashB}}));
  EXPECT_FALSE((Snapshot{{"a", kHashA}}) == (Snapshot{{"b", kHashA}}));
}

}  // namespace
}  // namespace quorvane::workspace
