// The structure check of one schema file: loads the files it imports
// (through the file set, recursively), settles the package, registers every
// definition, resolves types, numbers the command fields, fills layer write
// sets and checks annotations, building the checked file and its symbol
// table. Only a failed import stops it early; otherwise every problem is
// one diagnostic, in the order imports, package, registration, resolution,
// layer sets, annotations.
#ifndef QUENDALITH_SCHEMA_CHECK_STRUCTURE_H_
#define QUENDALITH_SCHEMA_CHECK_STRUCTURE_H_

#include "foundations/result.h"
#include "schema/ast_loader.h"
#include "schema/raw_ast.h"
#include "schema/schema_model.h"
#include "schema/symbol_table.h"

namespace quendalith::schema {

class Fileset;

// Fills `file` (all but its paths, which the file set sets) and `table`.
// The error text holds every diagnostic; after a failure the caller drops
// what was filled.
[[nodiscard]] Result<> CheckStructure(const RawSchemaFile& raw, Fileset& fileset,
                                      const AstLoader& loader, SchemaFile& file,
                                      SymbolTable& table);

}  // namespace quendalith::schema

#endif  // QUENDALITH_SCHEMA_CHECK_STRUCTURE_H_
