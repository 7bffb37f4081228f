/*
 * Turns the text of a bandwidth limit into bytes a second and meters transfers against such a rate
 * with a bucket of fractional tokens. available() and readyAt() first credit the time gone by
 * through refill(), while spend() only subtracts, so a caller asks, moves its bytes, then spends
 * them. The balance begins at zero, so nothing may move at the start time itself.
 */
#include "net/rate_limit.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane::net {

std::optional<std::uint64_t> parseByteRate(std::string_view text) {
  std::size_t i = 0;
  double whole = 0;
  bool digits = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, digits = true) {
    whole = whole * 10 + (text[i] - '0');
  }
  if (i < text.size() && text[i] == '.') {
    double scale = 0.1;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, digits = true) {
      whole += (text[i] - '0') * scale;
      scale /= 10;
    }
  }
  if (!digits) return std::nullopt;
  const std::string_view unit = text.substr(i);
  double factor = 0;
  if (unit.empty() || unit == "B" || unit == "b") {
    factor = 1;
  } else {
    const char prefix = unit[0];
    const std::string_view rest = unit.substr(1);
    int power = 0;
    if (prefix == 'k' || prefix == 'K') power = 1;
    if (prefix == 'm' || prefix == 'M') power = 2;
    if (prefix == 'g' || prefix == 'G') power = 3;
    if (power == 0) return std::nullopt;
    double base = 0;
    if (rest.empty() || rest == "i" || rest == "iB") base = 1024;
    if (rest == "B") base = 1000;
    if (base == 0) return std::nullopt;
    factor = std::pow(base, power);
  }
  const double bytes = std::round(whole * factor);
  if (bytes > std::ldexp(1.0, 50)) return std::nullopt;
  // A positive rate that rounds to zero, such as "0.4", must fail: zero would read as no limit.
  if (bytes < 1 && whole != 0) return std::nullopt;
  return static_cast<std::uint64_t>(bytes);
}

RateLimit::RateLimit(std::uint64_t bytesPerSecond, Time start)
    : rate_(static_cast<double>(bytesPerSecond)),
      capacity_(std::max(rate_ / 20, 16.0 * 1024)),
      last_(start) {}

void RateLimit::refill(Time now) {
  // An equal or earlier time changes nothing, so no span is credited twice.
  if (now <= last_) return;
  const auto ms = static_cast<double>((now - last_).count());
  tokens_ = std::min(capacity_, tokens_ + ms * rate_ / 1000);
  last_ = now;
}

std::uint64_t RateLimit::available(Time now) {
  refill(now);
  return tokens_ >= 1 ? static_cast<std::uint64_t>(tokens_) : 0;
}

RateLimit::Time RateLimit::readyAt(Time now) {
  refill(now);
  if (tokens_ >= 1) return now;
  // With 999 bytes of debt at 1000 a second the wait is 1000 ms. The rate is a divisor, so it must
  // not be zero.
  const double ms = std::ceil((1 - tokens_) * 1000 / rate_);
  return now + Time(static_cast<Time::rep>(ms));
}

}  // namespace quorvane::net
