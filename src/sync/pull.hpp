#pragma once

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "support/context.hpp"
#include "support/error.hpp"
#include "sync/local_names.hpp"
#include "workspace/metadata.hpp"

namespace quorvane::sync {

// The pull command: downloads every remote file of the three categories; a local entry that
// differs is first moved to a backup name. The stored state afterwards records as synchronised
// only what now matches the platform (and the backups made), so unpushed local work still
// counts as changed for the next push.
// A listed entry whose place the local file system cannot hold under `rules` is not
// downloaded; the pull places the others and fails at the end, like after an entry that could
// not be written.
support::Result<void> cmdPull(support::Context& ctx, const std::string& root,
                              const config::Config& cfg, const workspace::WorkspaceInfo& info,
                              NameRules rules = kLocalNameRules);

// The dry run of pull: lists the platform as pull does and prints, for each file, whether pull
// would create it ("  新建: ") or move a differing local entry to a backup name first and put
// the platform's version in its place ("  冲突: "), then a count line. To compare contents it
// downloads each file only to hash it; nothing is written into the workspace.
// An entry whose place the local file system cannot hold gets the line "  无法写入: " with its
// local key and the reason.
support::Result<void> cmdPullDryRun(support::Context& ctx, const std::string& root,
                                    const config::Config& cfg, const workspace::WorkspaceInfo& info,
                                    NameRules rules = kLocalNameRules);

// The first free backup name for `path`: "<path>.local.bak", then "<path>.local.bak.N" for
// N = 1, 2, ...; a name too long for the file system with the suffix is shortened as backupName
// does, in the same directory. Fails when a status query fails other than by "not found", or
// after kMaxBackupCandidates names.
support::Result<std::string> nextBackupPath(const std::string& path);

// The backup name of the file name `name` with `suffix` (".local.bak", ".local.bak.N"): the two
// joined, or when that is longer than 255 bytes, the stem cut (never inside a UTF-8 character)
// so that stem, extension (up to 16 bytes) and suffix make 255 bytes at most.
std::string backupName(std::string_view name, std::string_view suffix);

inline constexpr int kMaxBackupCandidates = 10000;

}  // namespace quorvane::sync
