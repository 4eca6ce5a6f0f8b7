// The local preview: which part of a local folder a deploy would upload with a given exclude list,
// as a shallow tree with bounded counts, so huge trees cost about as much as small ones.
#pragma once
#include <string>
#include <vector>

#include "deploy/records.hpp"

namespace kavrin::deploy {

inline constexpr size_t kPreviewTopCap = 80;
inline constexpr size_t kPreviewInnerCap = 40;
inline constexpr uint32_t kPreviewCount = 100;

struct LocalScan {
  std::vector<DeployPreviewEntry> entries;
  uint64_t bytes = 0;
  uint32_t skipped = 0;
  uint32_t files = 0;
  bool truncated = false;
};

// Runs on the calling thread (the command hands it to the blocking pool).
DeployLocalPreview local_preview(const std::string& local_path, const std::vector<std::string>& patterns);
LocalScan scan_local_tree(const std::string& dir, const std::string& relative, const std::vector<std::string>& excludes,
                          bool expand);
LocalScan count_local_tree(const std::string& dir, const std::string& relative, const std::vector<std::string>& excludes);

}  // namespace kavrin::deploy
