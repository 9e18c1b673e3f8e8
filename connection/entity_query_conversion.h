// Conversion of the user's entity query records into the worker protocol's
// EntityQuery. The caller's constraint tree is followed through its own
// pointers (which may form a cycle): nesting is bounded by
// WORKER_MAX_CONSTRAINT_DEPTH and every nested type is checked like the
// top-level one, so nothing unknown reaches the wire as an empty
// constraint. Component ids outside 1 to 536870911 are refused.
#ifndef QUENDALITH_CONNECTION_ENTITY_QUERY_CONVERSION_H_
#define QUENDALITH_CONNECTION_ENTITY_QUERY_CONVERSION_H_

#include "foundations/result.h"
#include "protocol/gen/entity_query.pbio.h"
#include "quendalith/c_worker.h"

namespace quendalith {

inline constexpr const char* kUnknownResultTypeText =
    "the query result type is unknown. Valid query result types are: WORKER_RESULT_TYPE_COUNT, "
    "WORKER_RESULT_TYPE_SNAPSHOT.";
inline constexpr const char* kUnknownConstraintTypeText =
    "the query constraint type is unknown. Valid query constraint types are: "
    "WORKER_CONSTRAINT_TYPE_ENTITY_ID, WORKER_CONSTRAINT_TYPE_COMPONENT, "
    "WORKER_CONSTRAINT_TYPE_SPHERE, WORKER_CONTRAINT_TYPE_AND, WORKER_CONSTRAINT_TYPE_OR, "
    "WORKER_CONSTRAINT_TYPE_NOT.";

// Fills `out` (an empty query) from `query`; the error text says why the
// query is unusable (without the call's prefix).
[[nodiscard]] Result<> ConvertEntityQuery(const worker::c::Worker_EntityQuery& query,
                                          const pbio_temporary::quendalith::protocol::EntityQuery& out);

[[nodiscard]] Result<> ConvertConstraint(
    const worker::c::Worker_Constraint& constraint,
    const pbio_temporary::quendalith::protocol::EntityQueryConstraint& out);

}  // namespace quendalith

#endif  // QUENDALITH_CONNECTION_ENTITY_QUERY_CONVERSION_H_
