// The schema object model: every schema value and protocol message lives in
// arena-backed objects of field records, read and written in the
// protocol-buffers wire format. Include this header for all of it.
#ifndef QUENDALITH_SCHEMA_OBJECT_PBIO_H_
#define QUENDALITH_SCHEMA_OBJECT_PBIO_H_

#include "schema_object/pbio_copy.h"
#include "schema_object/pbio_errors.h"
#include "schema_object/pbio_nested.h"
#include "schema_object/pbio_object.h"
#include "schema_object/pbio_typed.h"
#include "schema_object/pbio_types.h"
#include "schema_object/pbio_wire.h"

#endif  // QUENDALITH_SCHEMA_OBJECT_PBIO_H_
