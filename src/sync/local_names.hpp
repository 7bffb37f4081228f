#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "support/platform.hpp"

// Which listed names the local file system can hold as they are listed. Windows refuses some
// names outright or turns them into something else (a device, a stream, a name without its
// trailing dot), and a volume that folds letter case makes two listed names one file. Such an
// entry is not placed, so that nothing is written through a device or over another file.
namespace quorvane::sync {

struct NameRules {
  // Refuse what Windows cannot hold: device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or
  // without an extension), an element ending in a dot or a space, the characters <>:"|?*\ and
  // control characters, and text that is not UTF-8 (it has no UTF-16 form).
  bool windowsNames = false;
  // Names that differ only in letter case are one file on the local volume.
  bool foldsCase = false;
};

// The rules of the system the tool is built for. NTFS folds letter case unless a directory was
// set otherwise; other systems are taken to keep it (their volumes are not probed).
inline constexpr NameRules kLocalNameRules{.windowsNames = support::kWindowsSystem,
                                           .foldsCase = support::kWindowsSystem};

// Why Windows cannot hold the "/"-separated relative path `rel`, or empty when it can. The
// reason names the offending element, its control characters shown escaped.
std::string windowsNameProblem(std::string_view rel);

// `name` with letter case folded as a case-insensitive volume compares names: each character
// of the Latin, Greek, Cyrillic and Armenian alphabets (and a few other cased letters of the
// Basic Multilingual Plane) in its upper-case form, and on Windows then every letter through
// the system's own upper-case table (support::upperCaseAsVolume). Bytes that are not UTF-8
// stay as they are.
std::string foldCase(std::string_view name);

// The names that one init or pull has claimed so far, first come first served: a file's
// relative path and each directory above it.
class CaseClaims {
 public:
  // An earlier claim that `rel`, or a directory above it, differs from only in letter case;
  // empty when there is none.
  std::string conflict(std::string_view rel) const;
  // Claims `rel` and the directories above it.
  void add(std::string_view rel);

 private:
  std::map<std::string, std::string, std::less<>> byFold_;  // folded name → name as claimed
};

}  // namespace quorvane::sync
