// Reads every nested record of a parsed schema bundle up front.
//
// The object model parses a nested message when it is first read, and a
// malformed one then reads as the fields before the fault, with only the
// root's error text to tell. The loader reads most records but not all
// (a field array's later elements, anything after an early refusal), and
// it cannot say which record broke. This walk opens every message-typed
// field of the format, each occurrence, and stops at the first record that
// does not parse, naming its path.
#ifndef QUENDALITH_SCHEMA_BUNDLE_RECORDS_H_
#define QUENDALITH_SCHEMA_BUNDLE_RECORDS_H_

#include "foundations/result.h"
#include "schema_object/pbio_types.h"

namespace quendalith::schema {

// `bundle` is a SchemaBundle freshly merged into its own root (whose error
// text must still be empty). Fails with "schema bundle holds a malformed
// record at <path>: <why>", the path like
// "schema_files[0] 'a.schema' > types[1] 't.T'". Records nested deeper than
// the object model reads are left to the loader.
[[nodiscard]] Result<> ReadBundleRecords(Pbio_Object* bundle);

}  // namespace quendalith::schema

#endif  // QUENDALITH_SCHEMA_BUNDLE_RECORDS_H_
