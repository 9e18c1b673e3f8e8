// Rebuilding raw syntax trees from a parsed schema bundle.
//
// SchemaBundleAstLoader::LoadFile turns one file of the bundle back into
// its raw tree, checking the bundle's own consistency on the way (qualified
// names match their parts, type references name exactly one thing,
// annotation values carry a value, outer types exist, form no cycle and
// nest at most kMaxNestingDepth deep). Every problem is collected; a file
// with any problem is not returned.
#ifndef QUENDALITH_SCHEMA_AST_LOADER_H_
#define QUENDALITH_SCHEMA_AST_LOADER_H_

#include <cstdint>
#include <utility>

#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "schema/bundle_format.h"
#include "schema/raw_ast.h"
#include "schema/text_hash.h"

namespace quendalith::schema {

// Deepest nesting of types in types, and of values in annotation values,
// that a bundle may use: trees are walked recursively.
inline constexpr std::uint32_t kMaxNestingDepth = 100;

enum class AstLoaderErrorCode : std::uint32_t {
  kFileNotFound = 0,  // the bundle has no file of that path
  kUnused = 1,
  kLoadFailed = 2,  // the message lists every problem found
};

using LoadedFile = std::pair<RawSchemaFile, qsl::string>;  // tree, loaded path

class AstLoader {
 public:
  virtual ~AstLoader() = default;
  // The raw tree of the file at a canonical path, and the path it was
  // loaded under; a fresh tree at every call.
  [[nodiscard]] virtual Result<LoadedFile, AstLoaderErrorCode> LoadFile(
      const qsl::string& path) const = 0;
};

class SchemaBundleAstLoader final : public AstLoader {
 public:
  using SchemaBundle = pbio_temporary::quendalith::schema_bundle::SchemaBundle;
  using SchemaFileMessage = pbio_temporary::quendalith::schema_bundle::SchemaFile;

  // Maps each canonical path to the first file listed with it. The bundle's
  // parse root and input bytes must outlive the loader; the loader and the
  // bundle are used by one thread at a time.
  explicit SchemaBundleAstLoader(const SchemaBundle& bundle);

  [[nodiscard]] Result<LoadedFile, AstLoaderErrorCode> LoadFile(
      const qsl::string& path) const override;

 private:
  SchemaBundle bundle_;
  TextMap<SchemaFileMessage> files_;
};

}  // namespace quendalith::schema

#endif  // QUENDALITH_SCHEMA_AST_LOADER_H_
