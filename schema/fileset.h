// The file set: the cache through which the schema files of one loading run
// are loaded and checked exactly once each.
//
// For every canonical path it asks an AstLoader for the raw tree, records
// the tree's structural hash, runs the structure check (which loads imports
// through this same set, recursively) and the semantic check, and keeps the
// outcome in a cache entry. Entries are never removed or moved (the cache is
// a node-based map): checked files point at each other across entries.
// One thread uses a file set from construction until the bundle takes it.
#ifndef QUENDALITH_SCHEMA_FILESET_H_
#define QUENDALITH_SCHEMA_FILESET_H_

#include <cstdint>

#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "schema/ast_loader.h"
#include "schema/raw_ast.h"
#include "schema/schema_model.h"
#include "schema/symbol_table.h"

namespace quendalith::schema {

enum class FilesetErrorCode : std::uint32_t {
  kFileNotFound = 0,
  kUnequalCopies = 1,
  kAnalysisFailed = 2,
};

class Fileset {
 public:
  struct CacheEntry {
    enum class State : std::uint32_t { kLoading = 0, kLoaded = 1, kFailed = 2 };
    State state = State::kLoading;
    RawSchemaFile raw;  // its position is where the entry's messages point
    std::uint64_t hash = 0;
    SymbolTable symbol_table;  // own symbols and those of direct imports
    SchemaFile file;
    qsl::vector<qsl::string> origins;
  };
  using CacheMap = qsl::map<qsl::string, CacheEntry, std::less<>>;
  using LoadResult = Result<const CacheEntry*, FilesetErrorCode>;

  // Imports nest at most this deep: each level recurses through the checks.
  static constexpr std::uint32_t kMaxImportDepth = 100;

  Fileset() = default;
  Fileset(Fileset&&) = default;
  Fileset& operator=(Fileset&&) = default;
  Fileset(const Fileset&) = delete;
  Fileset& operator=(const Fileset&) = delete;

  SymbolTable& GlobalSymbolTable() { return global_symbol_table_; }
  const CacheMap& Cache() const { return cache_; }

  // Loads and checks the file unless the cache has it from this origin.
  // Errors: the loader's or the checks' text, or "<pos>: error: File imported
  // recursively." / "Analysis aborted due to preceding errors." / "Two
  // unequal copies of this file exist in the included schema files and
  // bundles, in <origins>."
  [[nodiscard]] LoadResult LoadInputFile(const AstLoader& loader, const qsl::string& path,
                                         const qsl::string& origin);
  [[nodiscard]] LoadResult LoadInputFile(const AstLoader& loader, const qsl::string& path) {
    return LoadInputFile(loader, path, qsl::string());
  }

 private:
  SymbolTable global_symbol_table_;
  CacheMap cache_;
  std::uint32_t depth_ = 0;  // files being checked further up the call chain
};

}  // namespace quendalith::schema

#endif  // QUENDALITH_SCHEMA_FILESET_H_
