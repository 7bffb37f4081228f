#include "net/rate_limit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace quorvane::net {
namespace {

using std::chrono::milliseconds;

TEST(RateLimitTest, ParsesRatesAsRsyncAndRcloneWriteThem) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"1", 1},
      {"512000", 512000},
      {"500k", 512000},
      {"500K", 512000},
      {"500KiB", 512000},
      {"500Ki", 512000},
      {"500KB", 500000},
      {"2M", 2097152},
      {"2m", 2097152},
      {"2MB", 2000000},
      {"1.5M", 1572864},
      {".5k", 512},
      {"1G", 1073741824},
      {"1GB", 1000000000},
      {"100B", 100},
      {"1048576b", 1048576},
      {"", std::nullopt},
      {"k", std::nullopt},
      {".", std::nullopt},
      {"-1", std::nullopt},
      {"1 M", std::nullopt},
      {" 1M", std::nullopt},
      {"1M/s", std::nullopt},
      {"1T", std::nullopt},
      {"1Mb", std::nullopt},
      {"1MiBs", std::nullopt},
      {"0x10", std::nullopt},
      {"0.1", std::nullopt},  // less than a byte a second, and not "no limit"
      {"2000000G", std::nullopt},
      {"99999999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseByteRate(c.text), c.want);
  }
}

// The bucket starts empty, fills at the rate up to a twentieth of a second's worth (16 KiB at
// least), lends a whole piece when it has anything, and is repaid before anything else moves.
TEST(RateLimitTest, FillsAtTheRateUpToASmallBurst) {
  const milliseconds t0(5000);
  RateLimit limit(1000, t0);  // 1000 bytes a second: one byte a millisecond
  EXPECT_EQ(limit.available(t0), 0u);
  EXPECT_EQ(limit.readyAt(t0), t0 + milliseconds(1));
  EXPECT_EQ(limit.available(t0 + milliseconds(250)), 250u);
  limit.spend(1250);  // a piece larger than what was there
  EXPECT_EQ(limit.available(t0 + milliseconds(250)), 0u);
  EXPECT_EQ(limit.readyAt(t0 + milliseconds(250)), t0 + milliseconds(1251));
  EXPECT_EQ(limit.available(t0 + milliseconds(1250)), 0u);
  EXPECT_EQ(limit.available(t0 + milliseconds(1260)), 10u);
  // A long pause fills the bucket no further than its burst.
  EXPECT_EQ(limit.available(t0 + milliseconds(1'000'000)), 16384u);
  EXPECT_EQ(limit.readyAt(t0 + milliseconds(1'000'000)), t0 + milliseconds(1'000'000));

  RateLimit fast(10 << 20, t0);  // 10 MiB a second: the burst is half a MiB
  EXPECT_EQ(fast.available(t0 + milliseconds(10'000)), (10u << 20) / 20);
  // Time that goes backwards takes nothing back.
  EXPECT_EQ(fast.available(t0), (10u << 20) / 20);
}

// Transfers that take 16 KiB pieces whenever the bucket has anything, and otherwise wait until
// it is ready, move the rate on average: over ten seconds never more than one burst and one
// piece above it, and never less than one piece below.
TEST(RateLimitTest, PiecesTakenWhenAllowedMoveTheRateOnAverage) {
  for (std::uint64_t rate : {100'000ULL, 1ULL << 20, 7'777'777ULL}) {
    SCOPED_TRACE(rate);
    const milliseconds t0(0), end(10'000);
    const std::uint64_t piece = 16384;
    RateLimit limit(rate, t0);
    std::uint64_t moved = 0;
    milliseconds now = t0;
    while (now < end) {
      if (limit.available(now) > 0) {
        limit.spend(piece);
        moved += piece;
      } else {
        now = limit.readyAt(now);
      }
    }
    const std::uint64_t burst = std::max<std::uint64_t>(rate / 20, 16384);
    EXPECT_LE(moved, rate * 10 + burst + piece);
    EXPECT_GE(moved + piece, rate * 10);
  }
}

}  // namespace
}  // namespace quorvane::net
