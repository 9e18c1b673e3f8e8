// The library's side of the envelope corpus (envelope_corpus_test.py).
//
//   envelope_corpus_tool list          prints the names of the built cases
//   envelope_corpus_tool run           reads commands from stdin, one a line:
//     parse to|from <in> <out>         parse <in> as a ToWorker or FromWorker,
//                                      serialise it again into <out>
//     build <case> <out>               build the named case, serialise it
//   and answers each command with the message's DebugString on one line.
//
// Each builder mirrors the case of the same name in envelope_cases.py, field
// for field, through the generated setters.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/gen/from_worker.pbio.h"
#include "protocol/gen/to_worker.pbio.h"
#include "protocol/testing/message.h"
#include "schema_object/pbio_proto_base.h"

namespace {

// Bytes, Varint, the namespace aliases and the object model's names.
using namespace ::quendalith::protocol::testing;  // NOLINT: the shared test helpers

// Keeps the 32 bits and changes only how they are read, for signed fields that carry ids above
// 2147483647. For example 3000000000 becomes 3000000000 - 4294967296 = -1294967296.
std::int32_t AsInt32(std::uint32_t bits) { return static_cast<std::int32_t>(bits); }

// The bytes of a record holding one object field per (component id, object
// bytes).
std::string EntityStateBytes(const std::vector<std::pair<std::uint32_t, std::string>>& fields) {
  // The component id serves as the field number. Fields come out in the order given, neither
  // sorted nor merged, and an entry with empty bytes still adds a field of length zero.
  std::string raw;
  for (const auto& [id, data] : fields) raw += LengthField(id, data);
  return raw;
}

// Merges the bytes of a record without declared fields into a message (a copy
// in the message's arena, so the bytes need not outlive this call).
template <typename M>
void MergeCopy(M message, const std::string& raw) {
  ByteSpan copy = message.Copy(ByteSpan(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  // Builders return void and so cannot hand an error back to Build; a merge failure here ends the
  // process instead.
  if (!message.MergeFrom(copy).ok()) std::abort();
}

// Gives setters a span that does not point into raw. Callers pass a temporary string that dies at
// the end of their statement, while the message is rendered and serialised later, in Build. Taking
// the base class lets one function serve messages of both directions.
ByteSpan CopyBytes(const quendalith::pbio::lib::PbioProtoBase& message, const std::string& raw) {
  return message.Copy(ByteSpan(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

// Hand-encodes an update record that sets one component's field 1 to n. For component 100 and n =
// 300 the state is a2 06 03 08 ac 02 (field 100, length 3, varint 300), and it goes in as field 2
// after the two cleared ids.
std::string ComponentUpdateBytes(std::uint32_t component_id, std::uint64_t n) {
  // fields_to_clear 3 then 1 as two unpacked varints (Google writes proto2
  // repeated scalars unpacked; either form decodes the same), then the state.
  std::string state = EntityStateBytes({{component_id, "\x08" + Varint(n)}});
  return VarintField(1, 3) + VarintField(1, 1) + LengthField(2, state);
}

// Sets only the two ids; payload, diffs and epoch stay with the caller. Messages here are handles
// whose setters are const, so a const reference, even to a temporary returned by an adder, still
// writes to the underlying message.
void FillUpdate(const proto::OpaqueComponentUpdate& u, std::int64_t entity_id,
                std::uint32_t component_id) {
  u.set_entity_id(entity_id);
  u.set_component_id(component_id);
}

// Builds a three-way conjunction: inside the sphere, and (component 54 or entity 7), and not
// component 4000000000. Each append returns a handle to the new node, so nested nodes are filled
// in place and need no attaching afterwards.
void FillQueryTree(const proto::EntityQuery& query) {
  auto root = query.add_constraint().add_and_constraint();
  auto sphere = root.append_conjunct().add_sphere_constraint();
  auto centre = sphere.add_centre();
  centre.set_x(1.5);
  centre.set_y(-2.0);
  centre.set_z(1e6);
  sphere.set_radius(2.5);
  auto either = root.append_conjunct().add_or_constraint();
  either.append_disjunct().add_component_constraint().set_component(54);
  either.append_disjunct().add_entity_id_constraint().add_entity_id().set_id(7);
  // The negated id does not fit a signed 32-bit integer, so this leaf also exercises the upper
  // half of the unsigned range.
  root.append_conjunct().add_not_constraint().add_negated().add_component_constraint().set_component(
      4000000000u);
  auto snapshot = query.add_result_type().add_snapshot();
  // The ids go in as 3 then 1, so code that sorted a repeated field would change the bytes.
  snapshot.add_component_id(3);
  snapshot.add_component_id(1);
}

// Builds a disjunction of partly filled and empty nodes, the counterpart of the fully filled tree
// in FillQueryTree. Coordinates that are not set here are left unset on purpose of the case;
// writing them as 0.0 would make a different message.
void FillCountQuery(const proto::EntityQuery& query) {
  auto root = query.add_constraint().add_or_constraint();
  auto cylinder = root.append_disjunct().add_cylinder_constraint();
  cylinder.add_centre().set_x(0.25);
  cylinder.set_radius(10.0);
  auto box = root.append_disjunct().add_box_constraint();
  box.add_min().set_x(-1.0);
  box.add_max().set_z(1.0);
  // The last three disjuncts are added for their presence alone. The returned handles are dropped,
  // and the and-constraint is left with no conjuncts.
  root.append_disjunct().add_true_constraint();
  root.append_disjunct().add_false_constraint();
  root.append_disjunct().add_and_constraint();
  query.add_result_type().add_count();
}

using ToWorkerBuilder = void (*)(const proto::ToWorker&);
using FromWorkerBuilder = void (*)(const proto::FromWorker&);

// The table is built on the first call and shared by later ones, so the returned reference stays
// valid. Keys leave out the "to_worker." prefix that list prints and RunCommand strips. The map
// iterates in name order, not source order, and a repeated name would silently leave one entry.
// The lambdas must not capture anything, or they would not convert to function pointers.
const std::map<std::string, ToWorkerBuilder>& ToWorkerCases() {
  static const std::map<std::string, ToWorkerBuilder> cases = {
      {"ping", [](const proto::ToWorker& m) { m.add_ping().set_timestamp(-5); }},
      {"add_entity", [](const proto::ToWorker& m) { m.add_add_entity().set_entity_id(1234567890123); }},
      {"remove_entity", [](const proto::ToWorker& m) { m.add_remove_entity().set_entity_id(-7); }},
      {"add_component",
       [](const proto::ToWorker& m) {
         auto c = m.add_add_component();
         c.set_entity_id(5);
         c.set_component_id(54);
         // The payload starts with a zero byte, so code that treated it as a C string would see
         // nothing.
         c.set_entity_state(Bytes("\x00\xff\x10"));
       }},
      {"remove_component",
       [](const proto::ToWorker& m) {
         auto r = m.add_remove_component();
         r.set_entity_id(9);
         r.set_component_id(AsInt32(3000000000u));
       }},
      {"delegate_component",
       [](const proto::ToWorker& m) {
         auto u = m.add_delegate_component();
         FillUpdate(u, 1, 60);
         // Read as a record these bytes stop short: 0a opens field 1, 01 announces one byte, and
         // none follows. The case depends on the field being carried as plain bytes.
         u.set_entity_component_update(Bytes("\x0a\x01"));
         u.field_diffs_append(3, Bytes("\x01\x02"));
         // An empty diff is still an entry under key 4, unlike a key that was never appended.
         u.field_diffs_append(4, ByteSpan());
         // The value is 9223372036854775813, beyond the signed 64-bit range. The one has to be a
         // 64-bit unsigned value before the shift, since shifting a plain int by 63 is undefined.
         u.set_authority_epoch((std::uint64_t{1} << 63) + 5);
       }},
      {"undelegate_component",
       [](const proto::ToWorker& m) { FillUpdate(m.add_undelegate_component(), 2, 4294967295u); }},
      {"component_update",
       [](const proto::ToWorker& m) {
         auto u = m.add_component_update();
         FillUpdate(u, 3, 100);
         // 300 needs two varint bytes (ac 02), where the values below 128 used by the 100-update
         // batch need one.
         u.set_entity_component_update(CopyBytes(m, ComponentUpdateBytes(100, 300)));
         // Zero is set explicitly. In proto2 a field set to zero is present, which differs from
         // one never set.
         u.set_authority_epoch(0);
       }},
      {"op_codes",
       [](const proto::ToWorker& m) {
         auto batch = m.add_op_codes();
         batch.append_code().add_ping().set_timestamp(1);
         batch.append_code().add_add_entity().set_entity_id(2);
         // The third entry is itself a batch, so the envelope type nests inside itself. The order
         // of the append calls is the order within each batch.
         auto inner = batch.append_code().add_op_codes();
         inner.append_code().add_remove_entity().set_entity_id(3);
         inner.append_code().set_channel_id(4);
       }},
      {"op_codes_100_updates",
       [](const proto::ToWorker& m) {
         auto batch = m.add_op_codes();
         // The remainders cycle components through 54 to 60 and diff keys through 1 to 5. Entry 0
         // is entity 1000, component 54, key 1; entry 99 is entity 1099, component 54 + 1 = 55,
         // key 5.
         for (std::uint32_t i = 0; i < 100; ++i) {
           auto u = batch.append_code().add_component_update();
           FillUpdate(u, 1000 + i, 54 + i % 7);
           u.set_entity_component_update(CopyBytes(m, ComponentUpdateBytes(54 + i % 7, i)));
           // This is a string of length one holding the byte i. For i = 0 that is a single zero
           // byte, not an empty diff.
           u.field_diffs_append(i % 5 + 1, CopyBytes(m, std::string(1, static_cast<char>(i))));
           u.set_authority_epoch(0);
         }
       }},
      {"change_bridge",
       [](const proto::ToWorker& m) {
         auto b = m.add_change_bridge();
         b.set_external_host("bridge.example");
         b.set_internal_host("10.0.0.7");
         b.set_port(7777);
       }},
      {"last_msg_from_old_bridge", [](const proto::ToWorker& m) { m.add_last_msg_from_old_bridge(); }},
      {"configuration_update",
       [](const proto::ToWorker& m) {
         auto c = m.add_configuration_update();
         c.set_is_complete_list(true);
         auto flag = c.append_worker_flag();
         flag.set_name("speed");
         flag.set_value("fast");
         // Assigning moves the handle on to a second entry; the values already set for "speed"
         // stay in the message.
         flag = c.append_worker_flag();
         flag.set_name("gone");
         flag.set_value("kept on the wire");
         // A deleted flag keeps its value, so both the value and the deletion mark have to survive
         // the round trip.
         flag.set_is_deleted(true);
         // The two escapes are one UTF-8 character. A hex escape runs on through any hex digits
         // that follow, and the hyphen ends it here; a digit or a letter from a to f in its place
         // would be swallowed.
         c.set_worker_id("Worker-\xc3\xa9-1");
         auto attributes = c.add_attribute_set();
         attributes.add_attribute("physics");
         // The empty string is an element of its own, so the set has three attributes and "ai"
         // stays in third place.
         attributes.add_attribute("");
         attributes.add_attribute("ai");
         auto extents = c.add_world_extents();
         auto extent = extents.append_extents();
         auto bottom_left = extent.add_bottom_left();
         bottom_left.set_x(-10.5);
         bottom_left.set_z(-20.0);
         auto top_right = extent.add_top_right();
         top_right.set_x(10.5);
         top_right.set_z(20.0);
         // The second extent has only a top-right corner, and the bounding box below has only a
         // bottom-left one. A missing corner is not the same as a corner at the origin.
         extents.append_extents().add_top_right().set_x(1.0);
         extents.add_bounding_box().add_bottom_left().set_x(-100.0);
         c.component_diff_settings_append(54, runtime::ComponentDiff_Format_BINARY_V1);
         c.component_diff_settings_append(60, runtime::ComponentDiff_Format_HEURISTIC_V1);
         c.set_component_diff_default(runtime::ComponentDiff_Format_QUEUE_V1);
         c.set_worker_entity_id(-1);
       }},
      {"begin_command",
       [](const proto::ToWorker& m) {
         auto b = m.add_begin_command();
         b.set_request_id(4000000000u);
         auto r = b.add_request().add_entity_command_request();
         auto endpoint = r.add_endpoint();
         endpoint.set_entity_id(8);
         endpoint.set_component_id(1000);
         r.set_payload(Bytes("\x0a\xff"));
         b.add_deadline().set_deadline_ms(5000);
         auto caller = b.add_caller_metadata();
         caller.set_worker_id("caller");
         caller.add_attribute_set().add_attribute("physics");
       }},
      {"end_command.entity",
       [](const proto::ToWorker& m) {
         auto e = m.add_end_command();
         e.set_request_id(17);
         // The payload is set to empty bytes, not left unset.
         e.add_response().add_entity_command_response().set_payload(ByteSpan());
         e.add_status().set_status_code(1);
       }},
      {"end_command.reserve",
       [](const proto::ToWorker& m) {
         auto e = m.add_end_command();
         e.set_request_id(18);
         // Each adder returns a handle to the nested message it opened, so one chain creates every
         // level down to the id.
         e.add_response().add_system_command_response().add_reserve_entity_id_response().add_entity_id().set_id(
             1000);
         e.add_status().set_status_code(1);
       }},
      {"end_command.create",
       [](const proto::ToWorker& m) {
         auto e = m.add_end_command();
         e.set_request_id(19);
         e.add_response().add_system_command_response().add_create_entity_response().add_entity_id().set_id(-2);
         auto status = e.add_status();
         status.set_status_code(1);
         // An explicitly empty message, in contrast to the entity and reserve cases, which never
         // set it.
         status.set_message("");
       }},
      {"end_command.delete",
       [](const proto::ToWorker& m) {
         auto e = m.add_end_command();
         e.set_request_id(20);
         // Nothing is set inside the delete response; its presence alone tells which command is
         // being answered.
         e.add_response().add_system_command_response().add_delete_entity_response();
         auto status = e.add_status();
         status.set_status_code(9);
         status.set_message("not authoritative");
       }},
      {"end_command.query",
       [](const proto::ToWorker& m) {
         auto e = m.add_end_command();
         e.set_request_id(21);
         auto response = e.add_response().add_system_command_response().add_entity_query_response();
         auto result = response.append_result();
         result.set_count(3);
         result.set_is_complete(false);
         auto snapshot = result.append_snapshot();
         snapshot.add_id().set_id(77);
         // The state has no declared fields to set, so its contents are merged from raw bytes:
         // component 54 holds field 1 = 1, and component 106 is present but empty.
         MergeCopy(snapshot.add_state(), EntityStateBytes({{54, "\x08\x01"}, {106, ""}}));
         result.append_snapshot().add_id().set_id(78);
         // A second result with no fields at all must still count as an element of the list.
         response.append_result();
         auto status = e.add_status();
         status.set_status_code(5);
         status.set_message("timeout");
       }},
      {"end_command.worker_info",
       [](const proto::ToWorker& m) {
         auto e = m.add_end_command();
         e.set_request_id(22);
         auto info = e.add_response().add_system_command_response().add_worker_info_response();
         info.set_worker_id("other");
         auto attributes = info.add_attribute_set();
         attributes.add_attribute("a");
         attributes.add_attribute("b");
       }},
      {"channel_id", [](const proto::ToWorker& m) { m.set_channel_id(4294967295u); }},
      {"critical_section_boundary",
       [](const proto::ToWorker& m) { m.add_critical_section_boundary().set_in_critical_section(false); }},
      {"undelegate_component_imminent",
       [](const proto::ToWorker& m) {
         auto u = m.add_undelegate_component_imminent();
         u.set_entity_id(11);
         u.set_component_id(2147483647);
       }},
      {"application_custom_message",
       [](const proto::ToWorker& m) { m.set_application_custom_message(Bytes("\x00\x01" "abc")); }},
      {"delegate_layer",
       [](const proto::ToWorker& m) {
         auto l = m.add_delegate_layer();
         l.set_entity_id(12);
         l.set_layer_id(-3);
         l.add_canonical_layer_state(Bytes("\x01"));
         // The middle of three states is empty and must keep its place between the other two.
         l.add_canonical_layer_state(ByteSpan());
         l.add_canonical_layer_state(Bytes("\xff\xfe"));
       }},
      {"undelegate_layer",
       [](const proto::ToWorker& m) {
         auto l = m.add_undelegate_layer();
         l.set_entity_id(13);
         l.set_layer_id(4);
       }},
      {"undelegate_layer_imminent",
       [](const proto::ToWorker& m) {
         auto l = m.add_undelegate_layer_imminent();
         l.set_entity_id(14);
         l.set_layer_id(2147483647);
       }},
      // Every adder below replaces what an earlier one added: the oneof
      // adders the whole group, the plain adders their own field.
      {"end_command.replaced_members",
       [](const proto::ToWorker& m) {
         // This whole command, request id 1 included, is replaced by the next adder. What remains
         // at the end is request 23 with a system response holding only the delete response, and
         // status code 1.
         m.add_end_command().set_request_id(1);
         auto e = m.add_end_command();
         e.set_request_id(23);
         auto response = e.add_response();
         response.add_entity_command_response().set_payload(Bytes("\x01"));
         auto system = response.add_system_command_response();
         system.add_reserve_entity_id_response().add_entity_id().set_id(5);
         system.add_worker_info_response().set_worker_id("w");
         system.add_delete_entity_response();
         e.add_status().set_status_code(3);
         e.add_status().set_status_code(1);
       }},
      {"two_members",
       [](const proto::ToWorker& m) {
         m.add_ping().set_timestamp(1);
         m.add_add_entity().set_entity_id(2);
       }},
  };
  return cases;
}

// Works as ToWorkerCases does, for the other direction. Some names, such as component_update,
// appear in both tables; the prefix on the command line tells them apart, and the differing
// builder types keep one table from being used with the other's message.
const std::map<std::string, FromWorkerBuilder>& FromWorkerCases() {
  static const std::map<std::string, FromWorkerBuilder> cases = {
      {"pong", [](const proto::FromWorker& m) { m.add_pong().set_timestamp(-5); }},
      {"worker_ready",
       [](const proto::FromWorker& m) { m.add_worker_ready().add_session().set_token(Bytes("\x00\xff" "ab")); }},
      {"worker_ready.empty", [](const proto::FromWorker& m) { m.add_worker_ready(); }},
      {"component_interest",
       [](const proto::FromWorker& m) {
         auto interest = m.add_component_interest();
         interest.set_entity_id(7);
         interest.interest_update_append(54).set_is_interested(true);
         // An explicit false is an entry for component 60, unlike a component that is not listed.
         interest.interest_update_append(60).set_is_interested(false);
       }},
      {"component_update",
       [](const proto::FromWorker& m) {
         auto u = m.add_component_update();
         FillUpdate(u, 8, 54);
         u.set_entity_component_update(CopyBytes(m, ComponentUpdateBytes(54, 1)));
         u.field_diffs_append(1, Bytes("\x05"));
         u.field_diffs_append(2, Bytes("\x06\x07"));
         u.set_authority_epoch(0);
       }},
      {"worker_metrics",
       [](const proto::FromWorker& m) {
         auto w = m.add_worker_metrics();
         w.set_load(0.5);
         auto gauge = w.append_gauge_metric();
         gauge.set_key("fps");
         gauge.set_value(59.5);
         gauge = w.append_gauge_metric();
         gauge.set_key("zero");
         gauge.set_value(0.0);
         auto histogram = w.append_histogram_metric();
         histogram.set_key("latency");
         histogram.set_sum(31.5);
         // Bounds and sample counts are separate repeated fields matched by position: (1.5, 3) and
         // (10.0, 0). Each bound needs its count added in the same order.
         histogram.add_bucket_le(1.5);
         histogram.add_bucket_samples(3);
         histogram.add_bucket_le(10.0);
         histogram.add_bucket_samples(0);
         // This histogram has a key but no sum and no buckets.
         w.append_histogram_metric().set_key("empty");
       }},
      {"worker_metrics.empty", [](const proto::FromWorker& m) { m.add_worker_metrics(); }},
      {"worker_log_message",
       [](const proto::FromWorker& m) {
         auto log = m.add_worker_log_message();
         log.set_level(proto::WorkerLogMessage_LogLevel_LOG_LEVEL_ERROR);
         log.set_logger_name("game");
         // Holds a two-byte and a four-byte UTF-8 sequence, the latter for a code point above
         // U+FFFF. The space between them also ends the first run of hex escapes.
         log.set_rendered_message("caf\xc3\xa9 \xf0\x9f\x98\x80");
         log.set_timestamp("1700000000");
         log.add_entity_id().set_entity_id(0);
       }},
      {"last_msg_to_old_bridge", [](const proto::FromWorker& m) { m.add_last_msg_to_old_bridge(); }},
      {"begin_command.entity",
       [](const proto::FromWorker& m) {
         auto b = m.add_begin_command();
         b.set_request_id(1);
         auto r = b.add_request().add_entity_command_request();
         auto endpoint = r.add_endpoint();
         endpoint.set_entity_id(-8);
         endpoint.set_component_id(4294967295u);
         r.set_payload(Bytes("\x0a\xff"));
         b.add_deadline().set_deadline_ms(4294967295u);
       }},
      {"begin_command.reserve",
       [](const proto::FromWorker& m) {
         auto b = m.add_begin_command();
         b.set_request_id(2);
         // The count goes in as -1294967296, the signed reading of 3000000000.
         b.add_request().add_system_command_request().add_reserve_entity_id_request().set_num_ids_to_reserve(
             AsInt32(3000000000u));
         b.add_deadline().set_deadline_ms(5000);
       }},
      {"begin_command.create",
       [](const proto::FromWorker& m) {
         auto b = m.add_begin_command();
         b.set_request_id(3);
         auto create = b.add_request().add_system_command_request().add_create_entity_request();
         create.add_entity_id().set_id(42);
         // The adder's trailing underscore is there because template is a C++ keyword. The merged
         // state gives component 54 field 1 = 150 (96 01 is 22 + 128) and component 60 field 2 =
         // "hi".
         MergeCopy(create.add_template_().add_entity_state(),
                   EntityStateBytes({{54, "\x08\x96\x01"}, {60, "\x12\x02hi"}}));
         // Adds a deadline without a value. The full_snapshot_query case sets it to 0 instead, and
         // the two must stay distinct.
         b.add_deadline();
       }},
      {"begin_command.delete",
       [](const proto::FromWorker& m) {
         auto b = m.add_begin_command();
         b.set_request_id(4);
         b.add_request().add_system_command_request().add_delete_entity_request().add_entity_id().set_id(43);
       }},
      {"begin_command.query",
       [](const proto::FromWorker& m) {
         auto b = m.add_begin_command();
         b.set_request_id(5);
         FillQueryTree(b.add_request().add_system_command_request().add_entity_query_request().append_query());
       }},
      {"begin_command.count_query",
       [](const proto::FromWorker& m) {
         auto b = m.add_begin_command();
         b.set_request_id(6);
         FillCountQuery(b.add_request().add_system_command_request().add_entity_query_request().append_query());
       }},
      {"begin_command.full_snapshot_query",
       [](const proto::FromWorker& m) {
         auto b = m.add_begin_command();
         b.set_request_id(10);
         auto query = b.add_request().add_system_command_request().add_entity_query_request().append_query();
         query.add_constraint().add_entity_id_constraint().add_entity_id().set_id(-9);
         query.add_result_type().add_snapshot().set_full_snapshot(true);
         b.add_deadline().set_deadline_ms(0);
       }},
      {"begin_command.replaced_members",
       [](const proto::FromWorker& m) {
         // Later adders take over from earlier ones at each level, as in
         // end_command.replaced_members. The command ends as a system request with an entity
         // query: constraint on component 54, result type count, deadline 2.
         auto b = m.add_begin_command();
         b.set_request_id(11);
         auto request = b.add_request();
         request.add_entity_command_request().set_payload(Bytes("\x01"));
         auto system = request.add_system_command_request();
         system.add_create_entity_request().add_entity_id().set_id(1);
         system.add_worker_info_request();
         auto query = system.add_entity_query_request().append_query();
         auto node = query.add_constraint();
         node.add_sphere_constraint().set_radius(1.0);
         node.add_box_constraint();
         node.add_component_constraint().set_component(54);
         auto result = query.add_result_type();
         result.add_snapshot().set_full_snapshot(true);
         result.add_count();
         b.add_deadline().set_deadline_ms(1);
         b.add_deadline().set_deadline_ms(2);
       }},
      {"begin_command.worker_info",
       [](const proto::FromWorker& m) {
         // No request id is set, and the worker info request is empty, so only the chain of nested
         // messages is present.
         m.add_begin_command().add_request().add_system_command_request().add_worker_info_request();
       }},
      {"end_command.response",
       [](const proto::FromWorker& m) {
         auto e = m.add_end_command();
         e.set_request_id(7);
         e.add_response().add_entity_command_response().set_payload(Bytes("\x12\x00"));
       }},
      {"end_command.application_error",
       [](const proto::FromWorker& m) {
         auto e = m.add_end_command();
         e.set_request_id(8);
         e.set_application_error_message("no such thing");
       }},
      {"end_command.unimplemented_error",
       [](const proto::FromWorker& m) {
         auto e = m.add_end_command();
         e.set_request_id(9);
         e.set_unimplemented_error_message("component 54 has no command handling");
       }},
      {"undelegate_component_imminent_ack",
       [](const proto::FromWorker& m) {
         auto a = m.add_undelegate_component_imminent_ack();
         a.set_entity_id(10);
         // 2147483648 reads as -2147483648, the lowest signed 32-bit value.
         a.set_component_id(AsInt32(2147483648u));
       }},
      {"application_custom_message",
       [](const proto::FromWorker& m) { m.set_application_custom_message(ByteSpan()); }},
      {"add_component",
       [](const proto::FromWorker& m) {
         auto c = m.add_add_component();
         c.set_entity_id(11);
         c.set_component_id(54);
         // The encoded state is a temporary, so it is copied into the message before the setter
         // gets a span to it.
         c.set_entity_state(CopyBytes(m, EntityStateBytes({{54, "\x08\x01"}})));
       }},
      {"remove_component",
       [](const proto::FromWorker& m) {
         auto r = m.add_remove_component();
         r.set_entity_id(12);
         r.set_component_id(AsInt32(3000000000u));
       }},
      {"undelegate_layer_imminent_ack",
       [](const proto::FromWorker& m) {
         auto a = m.add_undelegate_layer_imminent_ack();
         a.set_entity_id(13);
         a.set_layer_id(-1);
       }},
  };
  return cases;
}

// Replaces whatever out held. An empty file is a success with an empty string; only a file that
// cannot be opened gives false. Binary mode keeps newline translation away from the message bytes.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Serialises before opening the output, so a message that fails to serialise leaves an existing
// file untouched. Otherwise the file is truncated and rewritten.
template <typename M>
bool WriteMessage(const M& message, const std::string& path) {
  auto bytes = message.Serialize();
  if (!bytes.ok()) {
    std::cerr << "serialise failed: " << bytes.message() << "\n";
    return false;
  }
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.value().data()), bytes.value().size());
  // A stream that could not be opened ignores the write and stays failed, so this one check covers
  // both steps.
  return static_cast<bool>(out);
}

// Parses, renders (which reads every field through its getter) and writes the
// bytes again.
template <typename M>
bool Parse(const std::string& in_path, const std::string& out_path) {
  // Declared before root, and so destroyed after it: the merge is given a view of this buffer, not
  // a copy, and the message may go on pointing into it.
  std::string input;
  if (!ReadFile(in_path, input)) {
    std::cerr << "cannot read " << in_path << "\n";
    return false;
  }
  PbioRoot<M> root;
  // A handle to the message that root holds, so what is merged through it shows up in the
  // rendering and the output below.
  M message = root.message();
  if (auto merged = message.MergeFrom(std::string_view(input)); !merged.ok()) {
    std::cerr << "parse of " << in_path << " failed: " << merged.message() << "\n";
    return false;
  }
  std::cout << root->DebugString() << "\n";
  return WriteMessage(root.message(), out_path);
}

// M has to be the message type the table's builders take, or the call through it does not compile.
// An unknown name returns false before anything is printed or written.
template <typename M, typename Cases>
bool Build(const Cases& cases, const std::string& name, const std::string& out_path) {
  auto it = cases.find(name);
  if (it == cases.end()) return false;
  PbioRoot<M> root;
  it->second(root.message());
  std::cout << root->DebugString() << "\n";
  return WriteMessage(root.message(), out_path);
}

// Words are split on whitespace, so paths cannot contain spaces. Missing words stay empty and
// extra ones are ignored. For build, b is the output path and c is not used.
bool RunCommand(const std::string& line) {
  std::istringstream words(line);
  std::string verb, a, b, c;
  words >> verb >> a >> b >> c;
  if (verb == "parse" && a == "to") return Parse<proto::ToWorker>(b, c);
  if (verb == "parse" && a == "from") return Parse<proto::FromWorker>(b, c);
  // The offsets are the prefix lengths, 10 for "to_worker." and 12 for "from_worker.". Only the
  // prefix is cut, so "to_worker.end_command.entity" looks up "end_command.entity", dot included.
  if (verb == "build" && a.starts_with("to_worker."))
    return Build<proto::ToWorker>(ToWorkerCases(), a.substr(10), b);
  if (verb == "build" && a.starts_with("from_worker."))
    return Build<proto::FromWorker>(FromWorkerCases(), a.substr(12), b);
  std::cerr << "bad command: " << line << "\n";
  return false;
}

}  // namespace

// Exits with 0 on success, 1 when a command fails and 2 for a missing or unknown mode.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "list") {
    // Prints the names with the prefix that RunCommand expects, so a listed line can be used as it
    // is in a build command.
    for (const auto& [name, _] : ToWorkerCases()) std::cout << "to_worker." << name << "\n";
    for (const auto& [name, _] : FromWorkerCases()) std::cout << "from_worker." << name << "\n";
    return 0;
  }
  if (mode == "run") {
    std::string line;
    // std::cin is tied to std::cout by default, so asking for the next line flushes the previous
    // answer. A caller that waits for each answer before sending more relies on this, as the
    // answers end in a plain newline without a flush.
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      // The first failure ends the run, and the commands after it are not carried out.
      if (!RunCommand(line)) return 1;
    }
    return 0;
  }
  std::cerr << "usage: envelope_corpus_tool list | run\n";
  return 2;
}
