/*
 * Sets up a workspace on disk that is registered with a fake platform, and reads or back-dates
 * modification times so that a test can detect a write. The constructor registers the ID with the
 * fake and then saves the same ID under the temporary root, so both sides agree. Failed setup
 * steps throw std::runtime_error, while mtimeNs reports failure as -1.
 */
#include "testing/workspace_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "support/env.hpp"
#include "testing/fakes.hpp"

namespace quorvane::testing {

// `cfg` can be read from `platform` here because the header declares `platform` first; members are
// initialised in declaration order.
PlatformWorkspace::PlatformWorkspace(std::string workspaceID) : cfg(platform.config()) {
  info.WorkspaceID = std::move(workspaceID);
  platform.addWorkspace(info.WorkspaceID, "workspace " + info.WorkspaceID);
  if (auto r = workspace::saveWorkspaceInfo(root.path(), info.WorkspaceID); !r) {
    throw std::runtime_error(r.error().message());
  }
}

void PlatformWorkspace::writeUserConfig(const std::string& home) const {
  testing::MapEnv env;
  env.set("HOME", home);
  env.set("USERPROFILE", home);  // where Windows finds the home directory
  // This method is const, so saveConfig gets a copy and `cfg` stays untouched.
  config::Config copy = cfg;
  if (auto r = config::saveConfig(env, copy); !r) throw std::runtime_error(r.error().message());
}

#ifdef _WIN32
// Windows keeps modification times in 100 ns steps; the file clock counts them from its own
// epoch, taken back to 1970 here.
std::int64_t mtimeNs(const std::string& path) {
  std::error_code ec;
  const auto t = std::filesystem::last_write_time(path, ec);
  if (ec) return -1;
  const auto unix = std::filesystem::file_time_type::clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(unix.time_since_epoch()).count();
}

void makeOld(const std::string& path) {
  // 2001-09-09, as on POSIX: long before any test ran.
  const auto old = std::filesystem::file_time_type::clock::from_sys(
      std::chrono::sys_seconds(std::chrono::seconds(1'000'000'000)));
  std::error_code ec;
  std::filesystem::last_write_time(path, old, ec);
  if (ec) throw std::runtime_error("last_write_time " + path);
}
#else
std::int64_t mtimeNs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // The seconds are widened before the multiplication, so a narrower time_t cannot overflow: 1 s
  // and 5 ns give 1000000005.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

void makeOld(const std::string& path) {
  const struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    throw std::runtime_error("utimensat " + path);
  }
}
#endif

}  // namespace quorvane::testing
