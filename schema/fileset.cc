/*
 * Resolves a path and origin to one checked schema file, taking it from the cache where it can. A
 * new path goes through the loader, the structural hash, the structure check and the semantic
 * check in that order; the structure check calls back into the same set for imports. The entry's
 * state steers repeated requests: still loading means a cycle, failed means a short abort message.
 * A new origin for a known path triggers a second load whose hash must match the first.
 */
#include "schema/fileset.h"

#include <algorithm>

#include "foundations/isprintf.h"
#include "schema/check_schema.h"
#include "schema/check_structure.h"
#include "schema/merkle.h"

namespace quendalith::schema {

using State = Fileset::CacheEntry::State;

namespace {

Fileset::LoadResult Failure(FilesetErrorCode code, const Fileset::CacheEntry& entry,
                            std::string_view text) {
  return MakeError(code, entry.raw.SourceStr() + ": error: " + qsl::string(text));
}

Fileset::LoadResult Outcome(const Fileset::CacheEntry& entry) {
  if (entry.state == State::kLoaded) return &entry;
  return Failure(FilesetErrorCode::kAnalysisFailed, entry,
                 "Analysis aborted due to preceding errors.");
}

// "a, b, and c." with every origin but the last followed by ", ".
qsl::string OriginList(const qsl::vector<qsl::string>& origins) {
  // The caller adds the new origin first, so at least two are listed: "one" and "two" give "one,
  // and two."
  qsl::string out;
  for (std::size_t i = 0; i < origins.size(); ++i) {
    if (i + 1 == origins.size()) {
      out += "and " + origins[i] + ".";
    } else {
      out += origins[i] + ", ";
    }
  }
  return out;
}

class DepthGuard {
 public:
  explicit DepthGuard(std::uint32_t& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }

 private:
  std::uint32_t& depth_;
};

// Keeps the tree's own position (where the entry's messages point) and frees
// the rest.
void ReleaseRawTree(RawSchemaFile& raw) {
  RawSchemaFile kept;
  // Only the SourceRef base is copied; the move below then replaces the tree's vectors with empty
  // ones, so the hash has to be taken earlier.
  static_cast<SourceRef&>(kept) = raw;
  raw = std::move(kept);
}

}  // namespace

Fileset::LoadResult Fileset::LoadInputFile(const AstLoader& loader, const qsl::string& path,
                                           const qsl::string& origin) {
  auto found = cache_.find(path);
  if (found != cache_.end()) {
    CacheEntry& entry = found->second;
    if (entry.state == State::kLoading) {
      return Failure(FilesetErrorCode::kAnalysisFailed, entry, "File imported recursively.");
    }
    if (std::find(entry.origins.begin(), entry.origins.end(), origin) != entry.origins.end()) {
      return Outcome(entry);
    }
  }
  // The count covers files whose checks are still running. With 100 of them open, the 101st is
  // refused before the loader is asked.
  if (depth_ >= kMaxImportDepth) {
    return MakeError(FilesetErrorCode::kAnalysisFailed,
                     path + qsl::isprintf(":0:0: error: Imports nest deeper than the maximum of %u "
                                          "files.",
                                          kMaxImportDepth));
  }
  auto loaded = loader.LoadFile(path);
  if (!loaded.ok()) {
    return MakeError(loaded.error().code == AstLoaderErrorCode::kFileNotFound
                         ? FilesetErrorCode::kFileNotFound
                         : FilesetErrorCode::kAnalysisFailed,
                     loaded.message());
  }
  LoadedFile& file = loaded.value();
  const std::uint64_t hash = ToMerkleNode(file.first).hash;
  if (found != cache_.end()) {
    CacheEntry& entry = found->second;
    entry.origins.push_back(origin);
    if (entry.hash == hash) return Outcome(entry);
    // The clash also fails an entry that loaded before, so later requests from a known origin get
    // the abort error.
    entry.state = State::kFailed;
    return Failure(FilesetErrorCode::kUnequalCopies, entry,
                   "Two unequal copies of this file exist in the included schema files and "
                   "bundles, in " +
                       OriginList(entry.origins));
  }
  // Registered as loading before the checks run, so that an import leading back here finds it and
  // ends the recursion. The reference survives nested insertions because map nodes stay put.
  CacheEntry& entry = cache_.try_emplace(path).first->second;
  entry.file.canonical_path = path;
  entry.file.load_path = file.second;
  entry.raw = std::move(file.first);
  entry.hash = hash;
  entry.origins.push_back(origin);
  DepthGuard guard(depth_);
  auto structure = CheckStructure(entry.raw, *this, loader, entry.file, entry.symbol_table);
  // The model holds everything later calls read; of the raw tree only its
  // position is used again. A tree kept whole costs several times the
  // bundle (every literal twice).
  ReleaseRawTree(entry.raw);
  if (!structure.ok()) {
    entry.state = State::kFailed;
    return MakeError(FilesetErrorCode::kAnalysisFailed, structure.message());
  }
  auto semantics = CheckSchemaFile(entry.file);
  if (!semantics.ok()) {
    entry.state = State::kFailed;
    return MakeError(FilesetErrorCode::kAnalysisFailed, semantics.message());
  }
  entry.state = State::kLoaded;
  return &entry;
}

}  // namespace quendalith::schema
