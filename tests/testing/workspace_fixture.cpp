#include "testing/workspace_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "support/env.hpp"
#include "testing/fakes.hpp"

namespace quorvane::testing {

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
  config::Config copy = cfg;
  if (auto r = config::saveConfig(env, copy); !r) throw std::runtime_error(r.error().message());
}

std::int64_t mtimeNs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

void makeOld(const std::string& path) {
  const struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    throw std::runtime_error("utimensat " + path);
  }
}

}  // namespace quorvane::testing
