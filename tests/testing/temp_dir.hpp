#pragma once

#include <string>
#include <string_view>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace quorvane::testing {

// A fresh directory under $TMPDIR, removed when the test passes and kept (with its path
// printed) when it fails.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a "/"-separated relative path.
  std::string operator/(std::string_view rel) const;

  // Writes a file below the directory, creating parent directories.
  void write(std::string_view rel, std::string_view content) const;
  // Reads a file below the directory; "<missing>" when it cannot be read.
  std::string read(std::string_view rel) const;
  bool exists(std::string_view rel) const;
  // Removes a file or a whole directory below the directory.
  void remove(std::string_view rel) const;

 private:
  std::string path_;
};

#ifndef _WIN32
// The permission bits of the file `path` names (links followed); 0 when there is none.
mode_t permissionBits(const std::string& path);
#endif

}  // namespace quorvane::testing
