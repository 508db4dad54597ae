// The bundle-name migration's file-tree comparison: whether two installed bundles hold the same tree, so an
// old bundle beside an identical new one can be left for the new one. Compares entry by entry without
// following links and regular files in chunks, never whole in memory.
#pragma once
#include <filesystem>

#include "morvel/result.h"

namespace morvel {

// True when `a` and `b` are the same tree: regular files of equal bytes (modes aside), links with the same
// target text, folders with the same names holding the same trees. Anything else (a FIFO, a device, a link
// beside a file) is false. A path that cannot be read answers its error: the path, ": " and the reason.
Result<bool> same_file_tree(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace morvel
