/*
 * Reads a command line in stages: the options before the command word, the words after it, then
 * the values those words gave. Parsing only collects flags, values, arguments and a first refusal;
 * checkOptionValues judges the values afterwards, and applyBandwidthLimit stores the rate in the
 * context's settings. Refusals are returned as text, with an empty string meaning accepted.
 */
#include "cli/parse.hpp"

#include <algorithm>
#include <string_view>

#include "net/rate_limit.hpp"

namespace quorvane::cli {

using support::Context;

namespace {

// Takes a long name with its two dashes or a dash and one letter. The first character of a short
// form is not compared, so callers must pass words that start with '-'. The '\0' test keeps
// options without a short name from matching.
const Option* findOption(const Command& c, std::string_view arg) {
  for (const auto& o : c.options) {
    if (arg.starts_with("--") ? arg.substr(2) == o.longName
                              : arg.size() == 2 && arg[1] == o.shortName && o.shortName != '\0') {
      return &o;
    }
  }
  return nullptr;
}

// The refusal of `value` as a bandwidth limit given by `source` (an option or a variable).
std::string rateRefusal(const std::string& source, const std::string& value) {
  return source + " 需要一个速率 (每秒字节数，可带单位 k、M、G，如 500k、2M): " + value;
}

}  // namespace

std::string readGlobalOptions(const Args& args, GlobalOptions& out) {
  // For {"-C", "a", "-q", "push"} this collects the directory "a" and the flag "-q" and stops at
  // index 3. The first word that is not a global option ends the loop, and commandAt equals
  // args.size() when no command word follows. On a refusal commandAt is not set.
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == kDirectoryOption) {
      if (i + 1 >= args.size() || args[i + 1].empty()) return "-C 后缺少目录";
      out.dirs.push_back(args[i + 1]);
      i += 2;
    } else if (std::find(kGlobalFlags.begin(), kGlobalFlags.end(), a) != kGlobalFlags.end()) {
      out.flags.push_back(a);
      ++i;
    } else {
      break;
    }
  }
  out.commandAt = i;
  return {};
}

Parsed parseArgs(const Command& c, std::span<const std::string> words) {
  Parsed p;
  bool optionsEnded = false;
  // The loop goes on after a refusal, so a later --help is still noticed. Only the first refusal
  // is kept, because each place that sets it tests that it is empty.
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::string& w = words[k];
    if (!optionsEnded && w == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && (w == "-h" || w == "--help")) {
      p.help = true;
    } else if (!optionsEnded && w.size() > 1 && w[0] == '-') {
      // "--name=VALUE" for an option that takes a value.
      const auto eq = w.find('=');
      const Option* o = findOption(c, w.starts_with("--") && eq != std::string::npos
                                          ? std::string_view(w).substr(0, eq)
                                          : std::string_view(w));
      // The value is split off at the first '=', so "--name=a=b" yields "a=b". In the separate
      // form the next word is taken whatever it looks like, even with a leading dash. A repeated
      // option overwrites its earlier value.
      if (o != nullptr && !o->valueName.empty()) {
        if (eq != std::string::npos && w.starts_with("--")) {
          p.values[o->flag] = w.substr(eq + 1);
        } else if (k + 1 < words.size()) {
          p.values[o->flag] = words[++k];
        } else if (p.refused.empty()) {
          p.refused = "选项 " + w + " 缺少值 " + std::string(o->valueName);
        }
        p.flags |= o->flag;
        continue;
      }
      // A value given to an option that takes none, as in "--quiet=x", is not accepted here and
      // ends in the refusal below.
      if (o != nullptr && eq == std::string::npos) {
        p.flags |= o->flag;
        continue;
      }
      // Short options may be written together: "-nq".
      bool allKnown = !w.starts_with("--");
      // "-nq" is looked up as "-n" and "-q". An option that takes a value cannot be part of such a
      // group, and one unknown letter refuses the whole word, although flags of the letters before
      // it are already set.
      for (std::size_t i = 1; allKnown && i < w.size(); ++i) {
        const Option* one = findOption(c, std::string{'-', w[i]});
        if (one == nullptr || !one->valueName.empty()) {
          allKnown = false;
        } else {
          p.flags |= one->flag;
        }
      }
      if (!allKnown && p.refused.empty()) p.refused = "不支持的选项: " + w;
    } else if (p.args.size() < c.maxArgs) {
      // A lone "-" and everything after "--" count as arguments too. Beyond maxArgs an extra word
      // is refused under Parse::Strict and otherwise dropped.
      p.args.push_back(w);
    } else if (p.refused.empty() && c.parse == Parse::Strict) {
      p.refused = "多余的参数: " + w;
    }
  }
  return p;
}

std::string checkOptionValues(const Command& c, const Parsed& p) {
  for (const auto& o : c.options) {
    if ((p.flags & o.flag) == 0) continue;
    if (auto it = p.values.find(o.flag); it != p.values.end()) {
      const std::string& v = it->second;
      if (o.kind == ValueKind::Rate) {
        if (!net::parseByteRate(v)) return rateRefusal("--" + std::string(o.longName), v);
      } else if (!o.choices.empty()) {
        if (std::find(o.choices.begin(), o.choices.end(), v) == o.choices.end()) {
          std::string list;
          for (auto ch : o.choices) list += (list.empty() ? "" : ", ") + std::string(ch);
          return "--" + std::string(o.longName) + " 只能是 " + list + ": " + v;
        }
      } else if (v.empty() || v.size() > 9 ||
                 !std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        // Nine digits at most keep the value at or below 999999999, so later conversions to an
        // integer cannot overflow.
        return "--" + std::string(o.longName) + " 需要一个非负整数: " + v;
      }
    }
    // o.needs holds the flag of one other option. The loop only looks up that option's long name
    // for the message.
    if (o.needs != 0 && (p.flags & o.needs) == 0) {
      for (const auto& other : c.options) {
        if (other.flag == o.needs) {
          return "--" + std::string(o.longName) + " 只能与 --" + std::string(other.longName) +
                 " 一起使用";
        }
      }
    }
  }
  return {};
}

std::string applyBandwidthLimit(Context& ctx, const Command& c, const Parsed& p) {
  // A command without --bwlimit returns before the environment is read, so a bad QUORVANE_BWLIMIT
  // cannot make it fail.
  const bool takesLimit = std::any_of(c.options.begin(), c.options.end(),
                                      [](const Option& o) { return o.flag == kBwLimit; });
  if (!takesLimit) return {};
  std::string source = "--bwlimit";
  std::string value;
  // The option hides the variable completely. source follows the choice so that a refusal names
  // the place where the bad value was written.
  if (auto it = p.values.find(kBwLimit); it != p.values.end()) {
    value = it->second;
  } else if (auto env = ctx.env.get("QUORVANE_BWLIMIT"); env && !env->empty()) {
    source = "QUORVANE_BWLIMIT";
    value = *env;
  } else {
    return {};
  }
  auto rate = net::parseByteRate(value);
  if (!rate) return rateRefusal(source, value);
  ctx.settings.bandwidthLimit = *rate;
  return {};
}

}  // namespace quorvane::cli
