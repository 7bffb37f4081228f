#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "support/fs.hpp"

namespace quorvane::testing {

#ifdef _WIN32
// The system's folder for temporary files, written with "/" as the program writes paths.
TempDir::TempDir() {
  std::random_device random;
  for (int tries = 0; path_.empty(); ++tries) {
    const auto made =
        std::filesystem::temp_directory_path() / ("quorvane-test-" + std::to_string(random()));
    if (std::filesystem::create_directory(made)) {
      path_ = made.generic_string();
    } else if (tries > 100) {
      throw std::runtime_error("cannot make a temporary directory");
    }
  }
}
#else
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base ? base : "/tmp") + "/quorvane-test-XXXXXX";
  char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}
#endif

TempDir::~TempDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info != nullptr && info->result()->Failed()) {
    std::fprintf(stderr, "kept test directory %s\n", path_.c_str());
    return;
  }
  std::error_code ec;
#ifndef _WIN32
  // Restore permissions a test may have taken away so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(path_.c_str(), 0755);
#else
  // Through the tool's own paths, which reach names that the ordinary Windows form bends (a
  // trailing dot or space, a device name such as "nul"); the library's walk would not end.
  (void)support::removeAll(path_);
#endif
  std::filesystem::remove_all(path_, ec);
}

namespace {

// The program's paths are UTF-8; on Windows a path made from a narrow string would be read in
// the system's code page instead.
std::filesystem::path fsPath(const std::string& utf8) {
#ifdef _WIN32
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
#else
  return utf8;
#endif
}

}  // namespace

std::string TempDir::operator/(std::string_view rel) const {
  return path_ + "/" + std::string(rel);
}

void TempDir::write(std::string_view rel, std::string_view content) const {
  std::filesystem::path p = fsPath(*this / rel);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string TempDir::read(std::string_view rel) const {
  std::ifstream in(fsPath(*this / rel), std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void TempDir::remove(std::string_view rel) const {
  std::error_code ec;
  std::filesystem::remove_all(fsPath(*this / rel), ec);
}

bool TempDir::exists(std::string_view rel) const {
  std::error_code ec;
  return std::filesystem::symlink_status(fsPath(*this / rel), ec).type() !=
         std::filesystem::file_type::not_found;
}

#ifndef _WIN32
mode_t permissionBits(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}
#endif

}  // namespace quorvane::testing
