/*
 * Writes the caller's query into the protocol message in one depth-first walk. The result type
 * goes first, then the constraint tree, where one function converts a single node and another
 * converts the child list of an AND or OR, each calling the other for the next level. Output is
 * written through the message handles as the walk proceeds, so an error returns up unchanged
 * through every level but leaves what was already written. A caller must therefore drop the
 * message when the result is not ok.
 */
#include "connection/entity_query_conversion.h"

#include <cstdint>
#include <span>

#include "connection/component_id_range.h"
#include "foundations/isprintf.h"

namespace quendalith {
namespace {

namespace proto = pbio_temporary::quendalith::protocol;
using worker::c::Worker_Constraint;

// Declared ahead because it and Convert call each other.
Result<> ConvertChildren(const Worker_Constraint* children, std::uint32_t count,
                         std::uint32_t depth, bool conjunction,
                         const proto::EntityQueryConstraint& out);

// Converts one node into `out`, which must be an empty constraint. `depth` is this node's own
// level, counted from 1 at the root.
Result<> Convert(const Worker_Constraint& constraint, std::uint32_t depth,
                 const proto::EntityQueryConstraint& out) {
  // Tested before the node is read. A constraint at exactly the maximum depth still passes; its
  // child, one deeper, is refused.
  if (depth > WORKER_MAX_CONSTRAINT_DEPTH) {
    return MakeError(qsl::isprintf("the query constraint is nested deeper than %u levels.",
                                   static_cast<unsigned>(WORKER_MAX_CONSTRAINT_DEPTH)));
  }
  // The type decides which member of `c` may be read, so each case touches its own alone.
  const auto& c = constraint.constraint;
  switch (constraint.constraint_type) {
    case worker::c::WORKER_CONSTRAINT_TYPE_ENTITY_ID:
      out.add_entity_id_constraint().add_entity_id().set_id(c.entity_id_constraint.entity_id);
      return {};
    case worker::c::WORKER_CONSTRAINT_TYPE_COMPONENT:
      if (!IsValidComponentId(c.component_constraint.component_id)) {
        return MakeError(ComponentIdRangeText(c.component_constraint.component_id));
      }
      out.add_component_constraint().set_component(c.component_constraint.component_id);
      return {};
    case worker::c::WORKER_CONSTRAINT_TYPE_SPHERE: {
      auto sphere = out.add_sphere_constraint();
      auto centre = sphere.add_centre();
      centre.set_x(c.sphere_constraint.x);
      centre.set_y(c.sphere_constraint.y);
      centre.set_z(c.sphere_constraint.z);
      sphere.set_radius(c.sphere_constraint.radius);
      return {};
    }
    case worker::c::WORKER_CONSTRAINT_TYPE_AND:
      return ConvertChildren(c.and_constraint.constraints, c.and_constraint.constraint_count,
                             depth, true, out);
    case worker::c::WORKER_CONSTRAINT_TYPE_OR:
      return ConvertChildren(c.or_constraint.constraints, c.or_constraint.constraint_count, depth,
                             false, out);
    case worker::c::WORKER_CONSTRAINT_TYPE_NOT:
      // The operand is dereferenced just below, so null has to be refused first.
      if (c.not_constraint.constraint == nullptr) {
        return MakeError("a NOT constraint has no constraint to negate.");
      }
      return Convert(*c.not_constraint.constraint, depth + 1, out.add_not_constraint().add_negated());
    default:
      return MakeError(kUnknownConstraintTypeText);
  }
}

Result<> ConvertChildren(const Worker_Constraint* children, std::uint32_t count,
                         std::uint32_t depth, bool conjunction,
                         const proto::EntityQueryConstraint& out) {
  // Null is accepted with a count of zero: the loop then runs over an empty span and the group is
  // written without children.
  if (count != 0 && children == nullptr) {
    return MakeError(qsl::isprintf("an %s constraint counts %u constraints but has none.",
                                   conjunction ? "AND" : "OR", count));
  }
  // The two branches differ only in the group's type and its append call.
  if (conjunction) {
    auto group = out.add_and_constraint();
    for (const Worker_Constraint& child : std::span(children, count)) {
      // Each child fills a freshly appended element, keeping the caller's order. The first failure
      // ends the loop, so later children are not looked at.
      if (auto converted = Convert(child, depth + 1, group.append_conjunct()); !converted.ok()) {
        return converted;
      }
    }
  } else {
    auto group = out.add_or_constraint();
    for (const Worker_Constraint& child : std::span(children, count)) {
      if (auto converted = Convert(child, depth + 1, group.append_disjunct()); !converted.ok()) {
        return converted;
      }
    }
  }
  return {};
}

}  // namespace

Result<> ConvertConstraint(const Worker_Constraint& constraint,
                           const proto::EntityQueryConstraint& out) {
  return Convert(constraint, 1, out);
}

Result<> ConvertEntityQuery(const worker::c::Worker_EntityQuery& query,
                            const proto::EntityQuery& out) {
  auto result_type = out.add_result_type();
  switch (query.result_type) {
    case worker::c::WORKER_RESULT_TYPE_COUNT:
      result_type.add_count();
      break;
    case worker::c::WORKER_RESULT_TYPE_SNAPSHOT: {
      auto snapshot = result_type.add_snapshot();
      // A null list asks for full snapshots. A list that is not null but has a count of zero adds
      // no ids and leaves the full snapshot flag unset.
      if (query.snapshot_result_type_component_ids == nullptr) {
        snapshot.set_full_snapshot(true);
      } else {
        for (std::uint32_t id : std::span(query.snapshot_result_type_component_ids,
                                          query.snapshot_result_type_component_id_count)) {
          // Checked one at a time, so the ids before a bad one are already in the message when the
          // error returns.
          if (!IsValidComponentId(id)) return MakeError(ComponentIdRangeText(id));
          snapshot.add_component_id(id);
        }
      }
      break;
    }
    default:
      return MakeError(kUnknownResultTypeText);
  }
  // Converted last, so a query with both a bad result type and a bad constraint reports the result
  // type.
  return ConvertConstraint(query.constraint, out.add_constraint());
}

}  // namespace quendalith
