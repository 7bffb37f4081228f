#pragma once

#include <functional>
#include <string>

namespace quorvane::testing {

// Tests run as root on the development machines and in CI, where permission bits do not stop
// reads; these helpers run a check as an ordinary user instead.

// Runs `fn` without root's power to read anything: in a forked child that has become uid and
// gid 65534 when the tests run as root, directly otherwise. Returns what `fn` returned.
std::string runUnprivileged(const std::function<std::string()>& fn);

// Hands the tree at `path` to the user runUnprivileged runs as (nothing to do for non-root).
void giveToUnprivileged(const std::string& path);

// Runs `fn` in a forked child with a mount namespace of its own (mounts it makes are private
// to it and gone when it ends) and returns what `fn` returned; or "skip: REASON" where no such
// namespace can be had (not root, a sandbox without the right, Windows).
std::string runWithPrivateMounts(const std::function<std::string()>& fn);

// Mounts an empty tmpfs on the directory `path`; "" or the reason it failed. Only inside
// runWithPrivateMounts.
std::string mountTmpfs(const std::string& path);

}  // namespace quorvane::testing
