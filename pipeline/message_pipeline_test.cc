/*
 * Checks what received envelopes turn into once they have gone through the pipeline, and how
 * requests, responses and memory behave around that. A `Fill` writes members into an envelope.
 * `Deliver` serializes that envelope, takes it in again along one of three paths and hands it to
 * the pipeline on the test's own thread; `Feed` then polls once, and `Describe` turns the op list
 * into text that is compared with an expected string. Entity, authority and request state lives in
 * the fixture, so earlier messages decide what later ones yield. Further tests call the decoders
 * directly, count allocations, or drive the command handler and look at what reaches the network
 * or the loopback list.
 */
#include "pipeline/message_pipeline.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundations/testing/counting_allocator.h"
#include "pipeline/payload_codecs.h"
#include "pipeline/testing/harness.h"
#include "protocol/gen/entity_query.pbio.h"
#include "protocol/gen/entity_state.pbio.h"
#include "protocol/gen/system_command.pbio.h"
#include "protocol/gen/worker_configuration.pbio.h"

namespace quendalith::message_pipeline {
namespace {

using namespace worker::c;         // NOLINT: the C API under test
using namespace pipeline_testing;  // NOLINT: shared test helpers
namespace proto = pbio_temporary::quendalith::protocol;
using Fill = std::function<void(const proto::ToWorker&)>;
using quendalith::ComponentDataToShunt;
using quendalith::OwnedCommandRequest;
using quendalith::OwnedCommandResponse;
using quendalith::OwnedComponentData;
using quendalith::OwnedComponentUpdate;
using quendalith::PayloadBytes;

// ---- Envelopes as the runtime sends them --------------------------------

template <typename Vector>
pbio::lib::ByteSpan Keep(const pbio::lib::PbioProtoBase& in, const Vector& bytes) {
  // The span returned points at the copy made through `in`, not at the caller's vector. Callers
  // rely on this: in `AddComponent` the payload is a temporary that dies at the end of the
  // statement, well before `Deliver` serializes the envelope.
  return in.Copy(pbio::lib::ByteSpan(bytes.data(), bytes.size()));
}

// The schema object goes into an owning wrapper first, which lives until the return, so it is
// freed after its bytes have been written. `value` ends up in field 1, the one field `ValueOf`
// reads back, which is how a number given here can be found again in the expected op text.
PayloadBytes DataPayload(std::uint32_t c, std::int32_t value) {
  OwnedComponentData data(DataWithValue(value));
  return std::move(ComponentDataToShunt(c, *data)).value();
}
PayloadBytes UpdatePayload(std::uint32_t c, std::int32_t value) {
  OwnedComponentUpdate update(UpdateWithValue(value));
  return std::move(ComponentUpdateToShunt(c, *update)).value();
}

// The factories capture by value because the callable runs long after the factory has returned.
// Some tables run the same callable once for each path, so a `Fill` must write the same thing into
// each envelope it is given and keep no state between calls.
Fill AddEntity(std::int64_t e) {
  return [=](const proto::ToWorker& t) { t.add_add_entity().set_entity_id(e); };
}
Fill RemoveEntity(std::int64_t e) {
  return [=](const proto::ToWorker& t) { t.add_remove_entity().set_entity_id(e); };
}
// The payload is built for the same component id that goes into the message. To send a payload
// that disagrees with its id, or one that does not decode, use `AddComponentBytes` or
// `UpdateBytes` instead.
Fill AddComponent(std::int64_t e, std::uint32_t c, std::int32_t value) {
  return [=](const proto::ToWorker& t) {
    auto m = t.add_add_component();
    m.set_entity_id(e);
    m.set_component_id(c);
    m.set_entity_state(Keep(m, DataPayload(c, value)));
  };
}
Fill RemoveComponent(std::int64_t e, std::uint32_t c) {
  return [=](const proto::ToWorker& t) {
    auto m = t.add_remove_component();
    m.set_entity_id(e);
    m.set_component_id(static_cast<std::int32_t>(c));
  };
}
// value < 0: an empty payload.
Fill Authority(bool delegate, std::int64_t e, std::uint32_t c, std::int32_t value) {
  return [=](const proto::ToWorker& t) {
    auto m = delegate ? t.add_delegate_component() : t.add_undelegate_component();
    m.set_entity_id(e);
    m.set_component_id(c);
    // A negative value skips the setter, so the message carries no payload field, whereas 0 still
    // builds a payload holding the number 0. The difference decides the outcome: without dynamic
    // components a delegation lacking a payload is dropped, while with them it yields
    // RemoveComponent and Authority ops.
    if (value >= 0) m.set_entity_component_update(Keep(m, UpdatePayload(c, value)));
  };
}
Fill Update(std::int64_t e, std::uint32_t c, std::int32_t value) {
  return [=](const proto::ToWorker& t) {
    auto m = t.add_component_update();
    m.set_entity_id(e);
    m.set_component_id(c);
    m.set_entity_component_update(Keep(m, UpdatePayload(c, value)));
  };
}
// The bytes go in unchecked, so a test can send a payload that fails to decode or belongs to
// another component. The hex text is captured as a string and turned into bytes inside the
// callable; `Copy` is needed because those bytes are a local that ends with it.
Fill UpdateBytes(std::int64_t e, std::uint32_t c, std::string hex) {
  return [=](const proto::ToWorker& t) {
    auto m = t.add_component_update();
    m.set_entity_id(e);
    m.set_component_id(c);
    const Bytes bytes = FromHex(hex);
    m.set_entity_component_update(m.Copy(pbio::lib::ByteSpan(bytes.data(), bytes.size())));
  };
}
Fill AddComponentBytes(std::int64_t e, std::uint32_t c, std::string hex) {
  return [=](const proto::ToWorker& t) {
    auto m = t.add_add_component();
    m.set_entity_id(e);
    m.set_component_id(c);
    const Bytes bytes = FromHex(hex);
    m.set_entity_state(m.Copy(pbio::lib::ByteSpan(bytes.data(), bytes.size())));
  };
}
Fill Imminent(std::int64_t e, std::uint32_t c) {
  return [=](const proto::ToWorker& t) {
    auto m = t.add_undelegate_component_imminent();
    m.set_entity_id(e);
    m.set_component_id(static_cast<std::int32_t>(c));
  };
}
// Both members are bare pointers, and copying the entries into a `Fill` copies only the pointers.
// The characters must outlive the callable, which string literals do; a pointer into a temporary
// string would dangle by the time the envelope is filled.
struct FlagEntry {
  const char* name;
  const char* value;  // null: deleted
};
// A null value is sent as a deletion, while an empty string is sent as a value, and the expected
// ops keep them apart as "Flag(b=null)" and "Flag(e=)". With `complete` set, flags missing from
// the entries are removed too, so a complete empty list deletes all of them. `with_worker_id` adds
// an identity that the pipeline must refuse with a warning.
Fill Flags(bool complete, std::vector<FlagEntry> entries, bool with_worker_id = false) {
  return [=](const proto::ToWorker& t) {
    auto m = t.add_configuration_update();
    m.set_is_complete_list(complete);
    if (with_worker_id) m.set_worker_id("someone else");
    for (const FlagEntry& entry : entries) {
      auto flag = m.append_worker_flag();
      flag.set_name(entry.name);
      if (entry.value == nullptr) {
        flag.set_is_deleted(true);
      } else {
        flag.set_value(entry.value);
      }
    }
  };
}
Fill Ping(std::int64_t timestamp) {
  return [=](const proto::ToWorker& t) { t.add_ping().set_timestamp(timestamp); };
}
// Each inner `Fill` gets an entry of its own, and an entry is again a `ToWorker`, so any factory
// here can be used inside a batch, `Batch` included. The pipeline brackets the inner ops with
// CS(1) and CS(0), also when there are none, and a batch nested in another adds nothing.
Fill Batch(std::vector<Fill> inner) {
  return [=](const proto::ToWorker& t) {
    auto codes = t.add_op_codes();
    for (const Fill& fill : inner) fill(codes.append_code());
  };
}
// deadline < 0: none.
Fill BeginCommand(std::uint32_t id, std::int64_t e, std::uint32_t c, std::uint32_t index,
                  std::int32_t value, std::int64_t deadline) {
  // The command index does not appear as a field of its own here: it goes into the payload through
  // `CommandRequestToShunt`, and the pipeline has to read it back from there. The caller's id and
  // its one attribute are fixed, which is why the expected requests contain "caller/ai".
  return [=](const proto::ToWorker& t) {
    auto m = t.add_begin_command();
    m.set_request_id(id);
    auto request = m.add_request().add_entity_command_request();
    auto endpoint = request.add_endpoint();
    endpoint.set_entity_id(e);
    endpoint.set_component_id(c);
    OwnedCommandRequest payload(RequestWithValue(value));
    request.set_payload(Keep(request, std::move(CommandRequestToShunt(c, index, *payload)).value()));
    // A negative deadline leaves the record out altogether, and the op then shows the default
    // time-out of 5000. A deadline of 0 would still be sent as one. The value is cast to 32 bits,
    // so it has to fit.
    if (deadline >= 0) m.add_deadline().set_deadline_ms(static_cast<std::uint32_t>(deadline));
    auto caller = m.add_caller_metadata();
    caller.set_worker_id("caller");
    caller.add_attribute_set().add_attribute("ai");
  };
}
// value < 0: no payload.
Fill EndEntityCommand(std::uint32_t id, std::int32_t status, std::uint32_t c, std::uint32_t index,
                      std::int32_t value, const char* message = "") {
  // The entity command response is added even when there is no payload, so the two stay distinct:
  // status 1 with a response but no payload is a malformed success (op status 7), while status 4
  // without a payload is an ordinary time-out (op status 2).
  return [=](const proto::ToWorker& t) {
    auto m = t.add_end_command();
    m.set_request_id(id);
    auto s = m.add_status();
    s.set_status_code(status);
    s.set_message(message);
    auto response = m.add_response().add_entity_command_response();
    if (value >= 0) {
      OwnedCommandResponse payload(ResponseWithValue(value));
      response.set_payload(
          Keep(response, std::move(CommandResponseToShunt(c, index, *payload)).value()));
    }
  };
}
Fill EndSystemCommand(std::uint32_t id, std::int32_t status, const char* message,
                      std::function<void(const proto::SystemCommandResponse&)> fill) {
  return [=](const proto::ToWorker& t) {
    auto m = t.add_end_command();
    m.set_request_id(id);
    auto s = m.add_status();
    s.set_status_code(status);
    s.set_message(message);
    // An empty function leaves the whole response out, as the failure cases do. A function that
    // adds only an empty record is a different input: a success whose content is missing, which
    // comes out as "malformed response".
    if (fill) fill(m.add_response().add_system_command_response());
  };
}

// ---- Ops as text ----------------------------------------------------------

std::string ValueOf(Schema_Object* object) { return std::to_string(Schema_GetInt32(object, 1)); }

// Writes an op as a name and its fields in a fixed order; the expected strings throughout depend
// on that order and on the separators. Null text prints as "null" so that it differs from empty
// text. Small integers such as authority and status codes go through `std::to_string`, which
// prints them as numbers and not as characters. An op type without a case still shows up as "Op"
// and its number, so an unexpected op makes the comparison fail instead of vanishing.
std::string Describe(const Worker_Op& op) {
  auto s = [](auto v) { return std::to_string(v); };
  auto text = [](const char* t) { return t == nullptr ? std::string("null") : std::string(t); };
  const auto& o = op.op;
  switch (op.op_type) {
    case WORKER_OP_TYPE_FLAG_UPDATE:
      return "Flag(" + text(o.flag_update.name) + "=" + text(o.flag_update.value) + ")";
    case WORKER_OP_TYPE_CRITICAL_SECTION:
      return "CS(" + s(o.critical_section.in_critical_section) + ")";
    case WORKER_OP_TYPE_ADD_ENTITY: return "AddEntity(" + s(o.add_entity.entity_id) + ")";
    case WORKER_OP_TYPE_REMOVE_ENTITY: return "RemoveEntity(" + s(o.remove_entity.entity_id) + ")";
    case WORKER_OP_TYPE_RESERVE_ENTITY_IDS_RESPONSE: {
      const auto& r = o.reserve_entity_ids_response;
      return "Reserve(" + s(r.request_id) + "," + s(r.status_code) + "," + text(r.message) + "," +
             s(r.first_entity_id) + "," + s(r.number_of_entity_ids) + ")";
    }
    case WORKER_OP_TYPE_CREATE_ENTITY_RESPONSE: {
      const auto& r = o.create_entity_response;
      return "Create(" + s(r.request_id) + "," + s(r.status_code) + "," + text(r.message) + "," +
             s(r.entity_id) + ")";
    }
    case WORKER_OP_TYPE_DELETE_ENTITY_RESPONSE: {
      const auto& r = o.delete_entity_response;
      return "Delete(" + s(r.request_id) + "," + s(r.entity_id) + "," + s(r.status_code) + "," +
             text(r.message) + ")";
    }
    case WORKER_OP_TYPE_ENTITY_QUERY_RESPONSE: {
      const auto& r = o.entity_query_response;
      std::string out = "Query(" + s(r.request_id) + "," + s(r.status_code) + "," +
                        text(r.message) + "," + s(r.result_count);
      // The null check is needed for count queries: they report a `result_count` with no result
      // array behind it. "Query(5,1,success,42)" is such a case, and without the check the loop
      // would read 42 results through a null pointer.
      for (std::uint32_t i = 0; r.results != nullptr && i < r.result_count; ++i) {
        out += "," + s(r.results[i].entity_id) + "{";
        for (std::uint32_t j = 0; j < r.results[i].component_count; ++j) {
          const auto& data = r.results[i].components[j];
          out += s(data.component_id) + "=" +
                 ValueOf(Schema_GetComponentDataFields(data.schema_type));
        }
        out += "}";
      }
      return out + ")";
    }
    case WORKER_OP_TYPE_ADD_COMPONENT:
      return "AddComponent(" + s(o.add_component.entity_id) + "," +
             s(o.add_component.data.component_id) + "," +
             ValueOf(Schema_GetComponentDataFields(o.add_component.data.schema_type)) + ")";
    case WORKER_OP_TYPE_REMOVE_COMPONENT:
      return "RemoveComponent(" + s(o.remove_component.entity_id) + "," +
             s(o.remove_component.component_id) + ")";
    case WORKER_OP_TYPE_AUTHORITY_CHANGE:
      return "Authority(" + s(o.authority_change.entity_id) + "," +
             s(o.authority_change.component_id) + "," + s(o.authority_change.authority) + ")";
    case WORKER_OP_TYPE_COMPONENT_UPDATE:
      return "Update(" + s(o.component_update.entity_id) + "," +
             s(o.component_update.update.component_id) + "," +
             ValueOf(Schema_GetComponentUpdateFields(o.component_update.update.schema_type)) + ")";
    case WORKER_OP_TYPE_COMMAND_REQUEST: {
      const auto& r = o.command_request;
      std::string caller = text(r.caller_worker_id);
      // Attributes follow the worker id, each after a slash: worker "caller" with the attribute
      // "ai" gives "caller/ai", and a worker without attributes prints as the bare id.
      for (std::uint32_t i = 0; i < r.caller_attribute_set.attribute_count; ++i) {
        caller += "/" + text(r.caller_attribute_set.attributes[i]);
      }
      return "Request(" + s(r.request_id) + "," + s(r.entity_id) + "," + s(r.timeout_millis) +
             "," + caller + "," + s(r.request.component_id) + "," + s(r.request.command_index) +
             "," + ValueOf(Schema_GetCommandRequestObject(r.request.schema_type)) + ")";
    }
    case WORKER_OP_TYPE_COMMAND_RESPONSE: {
      // A failed or malformed response carries no schema object, so the null case must be told
      // apart before the object is read; it prints as "-". The component id and command index are
      // printed either way, as they are present in the op even without a payload.
      const auto& r = o.command_response;
      return "Response(" + s(r.request_id) + "," + s(r.entity_id) + "," + s(r.status_code) + "," +
             text(r.message) + "," + s(r.response.component_id) + "," +
             s(r.response.command_index) + "," +
             (r.response.schema_type == nullptr
                  ? std::string("-")
                  : ValueOf(Schema_GetCommandResponseObject(r.response.schema_type))) +
             ")";
    }
    default: return "Op" + s(op.op_type);
  }
}

// Ops are joined by single spaces in list order, so one string comparison checks count, order and
// content together. An empty list gives an empty string, which is why "" in a table means that no
// op may come out.
std::string Describe(const OpList& list) {
  std::string out;
  for (const Worker_Op& op : list.ops()) out += (out.empty() ? "" : " ") + Describe(op);
  return out;
}

// How a message reaches the pipeline: its envelope handed over, or as the
// network layer delivers it (a plain update decoded on its thread).
enum class Path { kEnvelope, kDecodedAhead, kFromBytes };
// Tests loop over this array, and one of them also uses the enumerator's value (0 to 2) as an
// index into an array of three texts. Adding a path means adding it to the enum, here and in
// `Name`, and enlarging that array and its comparisons.
constexpr Path kPaths[] = {Path::kEnvelope, Path::kDecodedAhead, Path::kFromBytes};
const char* Name(Path path) {
  switch (path) {
    case Path::kEnvelope: return "envelope";
    case Path::kDecodedAhead: return "decoded ahead";
    case Path::kFromBytes: return "decoded from bytes";
  }
  return "";
}

// Returns void because the gtest ASSERT macro below needs that; a failed assertion leaves only
// this function, so `Feed` carries on with the next envelope while the test is already marked as
// failed.
void Deliver(PipelineFixture& f, const Fill& fill, Path path = Path::kEnvelope) {
  ToWorkerRoot envelope;
  fill(*envelope);
  // Through the wire form, as the receive queue delivers it.
  auto bytes = envelope->Serialize();
  if (path == Path::kFromBytes) {
    // The decoder takes only certain plain messages. For the others, such as a ping or a batch, it
    // returns nothing and control falls through to the parse below, so on this path they take the
    // same route as `kDecodedAhead`. It works on a span, which leaves `bytes` intact for that
    // parse.
    if (auto decoded = DecodePlainUpdateMessage(std::span<const std::uint8_t>(*bytes))) {
      ReceivedMessage message = DecodedMessage(std::move(*decoded));
      f.pipeline.ProcessReceived(message);
      return;
    }
  }
  ReceivedMessage message = ParseReceivedMessage(std::move(bytes).value());
  ASSERT_FALSE(message.parsed->envelope->GetError().has_value());
  if (path == Path::kEnvelope) {
    f.pipeline.ProcessMessage(*message.parsed->envelope);
    return;
  }
  // For a message other than a plain update this changes nothing, and `ProcessReceived` then works
  // from the envelope. That lets the whole sequence table run on this path with the same expected
  // ops.
  DecodeAhead(message);
  f.pipeline.ProcessReceived(message);
}

std::string Feed(PipelineFixture& f, const std::vector<Fill>& envelopes,
                 Path path = Path::kEnvelope) {
  // Nothing polls between the envelopes, so their ops must stay below the fixture's op limit. At
  // the limit the pipeline waits for a poll, and here that poll would have to come from the very
  // thread that is waiting.
  for (const Fill& fill : envelopes) Deliver(f, fill, path);
  return Describe(*f.pipeline.GetAndResetOpList());
}

// `setup` and `envelopes` go to the same fixture, so setup leaves behind the state the case starts
// from, such as an authority already held, while its own ops do not appear in `ops`. The dynamic
// components switch comes last with a default so that most rows can leave it out.
struct SequenceCase {
  const char* name;
  std::vector<Fill> setup;  // ops of these are discarded
  std::vector<Fill> envelopes;
  const char* ops;
  bool dynamic_components = false;
};

TEST(MessagePipeline, EnvelopeSequencesBecomeTheExpectedOps) {
  const SequenceCase cases[] = {
      {"a batch is a critical section", {}, {Batch({AddEntity(1), AddComponent(1, 54, 5)})},
       "CS(1) AddEntity(1) AddComponent(1,54,5) CS(0)"},
      {"an empty batch still opens and closes", {}, {Batch({})}, "CS(1) CS(0)"},
      {"a batch inside a batch yields nothing", {}, {Batch({Batch({AddEntity(3)})})},
       "CS(1) CS(0)"},
      {"first member only", {}, {[](const proto::ToWorker& t) {
         // Both members are set on one envelope, yet only the added entity comes out. A sender
         // that wants several ops from one envelope has to use a batch.
         t.add_add_entity().set_entity_id(4);
         t.add_remove_entity().set_entity_id(4);
       }},
       "AddEntity(4)"},
      {"removing an entity cascades", {AddEntity(1), AddComponent(1, 54, 1),
                                      Authority(true, 1, 54, 2)},
       {RemoveEntity(1)}, "Authority(1,54,2) Authority(1,54,0) RemoveComponent(1,54) RemoveEntity(1)"},
      {"removing an entity with loss imminent", {AddComponent(1, 54, 1), Imminent(1, 54)},
       {RemoveEntity(1)}, "Authority(1,54,0) RemoveComponent(1,54) RemoveEntity(1)"},
      {"removing an unknown entity", {}, {RemoveEntity(9)}, "RemoveEntity(9)"},
      {"removing an authoritative component", {AddComponent(1, 54, 1), Authority(true, 1, 54, 2)},
       {RemoveComponent(1, 54)}, "Authority(1,54,2) Authority(1,54,0) RemoveComponent(1,54)"},
      {"removing a component without authority", {AddComponent(1, 54, 1)},
       {RemoveComponent(1, 54)}, "RemoveComponent(1,54)"},
      {"add, update", {}, {AddComponent(2, 54, 7), Update(2, 54, 8)},
       "AddComponent(2,54,7) Update(2,54,8)"},
      {"delegate", {}, {Authority(true, 1, 54, 3)}, "Update(1,54,3) Authority(1,54,1)"},
      {"delegate while loss imminent", {Imminent(1, 54)}, {Authority(true, 1, 54, 3)},
       "Authority(1,54,0) Update(1,54,3) Authority(1,54,1)"},
      {"undelegate while authoritative", {Authority(true, 1, 54, 3)}, {Authority(false, 1, 54, 4)},
       "Authority(1,54,2) Authority(1,54,0) Update(1,54,4)"},
      {"undelegate without authority", {}, {Authority(false, 1, 54, 4)},
       "Authority(1,54,0) Update(1,54,4)"},
      {"undelegate without payload keeps the authority ops", {Authority(true, 1, 54, 3)},
       {Authority(false, 1, 54, -1)}, "Authority(1,54,2) Authority(1,54,0)"},
      {"delegate without payload is dropped", {}, {Authority(true, 1, 54, -1)}, ""},
      {"loss imminent", {}, {Imminent(1, 54)}, "Authority(1,54,2)"},
      {"delegate of an unregistered component is dropped", {}, {Authority(true, 1, 77, 3)}, ""},
      {"added component of an unregistered id", {}, {AddComponent(1, 77, 3)}, ""},
      {"dynamic: delegate adds the component", {}, {Authority(true, 1, 54, 3)},
       "AddComponent(1,54,3) Authority(1,54,1)", true},
      {"dynamic: delegate without payload removes it", {}, {Authority(true, 1, 54, -1)},
       "RemoveComponent(1,54) Authority(1,54,1)", true},
      {"dynamic: undelegate without payload removes it", {Authority(true, 1, 54, -1)},
       {Authority(false, 1, 54, -1)},
       "Authority(1,54,2) Authority(1,54,0) RemoveComponent(1,54)", true},
      {"flags set, changed and deleted", {},
       {Flags(false, {{"a", "1"}}), Flags(false, {{"a", "2"}}), Flags(false, {{"b", "x"}}),
        Flags(false, {{"a", "2"}}), Flags(false, {{"b", nullptr}, {"zz", nullptr}})},
       "Flag(a=1) Flag(a=2) Flag(b=x) Flag(b=null)"},
      {"a complete empty list removes every flag", {Flags(false, {{"a", "1"}})},
       {Flags(true, {})}, "Flag(a=null)"},
      {"an empty flag value is not a removal", {}, {Flags(false, {{"e", ""}})}, "Flag(e=)"},
      {"a ping yields no op", {}, {Ping(77)}, ""},
      {"incoming command request", {},
       {BeginCommand(7, 1, 54, 2, 9, 300)}, "Request(7,1,300,caller/ai,54,2,9)"},
      {"incoming command request without deadline gets the default time-out", {},
       {BeginCommand(8, 1, 54, 1, 9, -1)}, "Request(8,1,5000,caller/ai,54,1,9)"},
      {"incoming command for an unregistered component is refused", {},
       {BeginCommand(8, 1, 77, 1, 9, 100)}, ""},
  };
  for (const Path path : kPaths) {
    for (const SequenceCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(path));
      PipelineParameters parameters;
      parameters.enable_dynamic_components = c.dynamic_components;
      // Every combination of path and case gets a new fixture. Authority, flags and known
      // components live in it, so sharing one would let a case change the ops of the next.
      PipelineFixture f(parameters);
      // The returned text is ignored on purpose: the poll inside `Feed` empties the pending list,
      // so the comparison below sees the ops of `envelopes` alone.
      Feed(f, c.setup, path);
      EXPECT_EQ(Feed(f, c.envelopes, path), c.ops);
      // Rows that expect no ops are quiet drops, not failures: an unregistered component, a
      // delegation without payload or a refused command must leave the connection up.
      EXPECT_FALSE(f.network.error().has_value());
    }
  }
}

// A poll that finds nothing right after one that took ops is how a user's
// loop meets the gap between two runs of a stream: the wait after it must
// still start awake. Only an awake wait that saw nothing come ends that.
TEST(MessagePipeline, WaitAfterAnEmptyPollInAStreamStartsAwake) {
  PipelineFixture f;
  EXPECT_FALSE(f.pipeline.WaitsAwake());
  Deliver(f, AddEntity(1));
  ASSERT_EQ(f.pipeline.GetAndResetOpList()->size(), 1u);
  EXPECT_TRUE(f.pipeline.WaitsAwake());
  EXPECT_TRUE(f.pipeline.GetAndResetOpList()->empty());
  EXPECT_TRUE(f.pipeline.WaitsAwake());
  // One millisecond is longer than both awake waits of the pipeline (50 and 200 microseconds), so
  // the awake part runs out with nothing seen and clears the streaming state. A time-out shorter
  // than the awake part might not get that far.
  f.pipeline.WaitUntilNonEmpty(1);  // nothing comes
  EXPECT_FALSE(f.pipeline.WaitsAwake());
  EXPECT_TRUE(f.pipeline.GetAndResetOpList()->empty());
  EXPECT_FALSE(f.pipeline.WaitsAwake());
}

// Every byte that received components take (schema objects, user
// objects' handles, op records) goes back when the op list holding them is
// destroyed: the second round ends where the warmed-up first one did.
TEST(MessagePipeline, ReceivedComponentsReturnTheirMemoryWithTheOpList) {
  // Declared before the fixture so that it is destroyed after it; what the fixture frees in its
  // destructor still goes through the allocator that counted it.
  testing_support::CountingAllocator allocator;
  PipelineFixture f;
  constexpr int kComponents = 200;
  // The list is a local of the lambda, so its ops are freed on return and the warm-up round leaves
  // only what the state keeps. Each add names entity 1 and component 54, so a later round
  // introduces no new key that would make the state grow.
  const auto round = [&f] {
    for (int i = 0; i < kComponents; ++i) Deliver(f, AddComponent(1, 54, i));
    OpListPtr list = f.pipeline.GetAndResetOpList();
    int added = 0;
    for (const Worker_Op& op : list->ops()) added += op.op_type == WORKER_OP_TYPE_ADD_COMPONENT;
    return added;
  };
  Deliver(f, AddEntity(1));
  ASSERT_EQ(round(), kComponents);  // warms up the state's maps and the metrics
  const std::int64_t before = allocator.outstanding_bytes();
  // The same work as `round`, written out so that the memory can be looked at while the ops are
  // still pending. The bound of 16 bytes per component (3200 for 200) is deliberately low: it only
  // proves that the allocator sees these allocations, without which the equality below would hold
  // trivially.
  for (int i = 0; i < kComponents; ++i) Deliver(f, AddComponent(1, 54, i));
  EXPECT_GT(allocator.outstanding_bytes(), before + kComponents * 16);  // held while listed
  OpListPtr list = f.pipeline.GetAndResetOpList();
  list.reset();
  EXPECT_EQ(allocator.outstanding_bytes(), before);
  // Bytes alone could balance while a user object's free callback was missed or run twice; the
  // count of live user objects checks the callbacks themselves.
  EXPECT_EQ(f.counts.live, 0);
}

// A held received component costs about its own bytes: its schema
// object's handle, root and records share one block sized to the payload,
// where each used to take a handle plus a 1 KiB slab. Counted through the
// installed allocator (exact request sizes), together with the component's
// op record and the list's handle of it.
TEST(MessagePipeline, HeldComponentCostsAboutItsPayloadNotAFixedSlab) {
  testing_support::CountingAllocator allocator;
  PipelineFixture f;
  constexpr int kComponents = 256;  // the op and handle arrays end full
  Deliver(f, AddEntity(1));
  for (int i = 0; i < kComponents; ++i) Deliver(f, AddComponent(1, 54, i));
  f.pipeline.GetAndResetOpList().reset();  // warms up the state's maps and the metrics
  const std::int64_t before = allocator.outstanding_bytes();
  for (int i = 0; i < kComponents; ++i) Deliver(f, AddComponent(1, 54, 1000 + i));
  // Measured before the poll, while the ops sit in the pending list. The difference is taken after
  // a complete warm-up round, so one-time growth of the state and the metrics does not get spread
  // over the 256 components.
  const std::int64_t per_component = (allocator.outstanding_bytes() - before) / kComponents;
  OpListPtr list = f.pipeline.GetAndResetOpList();
  ASSERT_EQ(list->size(), static_cast<std::size_t>(kComponents));
  // Payload: one int32 field. Op record 88, handle 56, the block some 300.
  EXPECT_LT(per_component, 512) << "bytes held per component";
}

// The fixture `f` has already had its configuration applied, hence "me" and one attribute. `empty`
// is given a configuration that has a flag but no worker id: the missing id is only logged, the
// flag still becomes an op, and that op can be polled without the pipeline threads having been
// started.
TEST(MessagePipeline, InitialConfigurationSetsIdentityAndFlags) {
  PipelineFixture f;
  EXPECT_EQ(f.state.worker_id(), "me");
  ASSERT_EQ(f.state.worker_attributes().attribute_count, 1u);
  PipelineFixture empty;
  InitialConfiguration configuration;
  configuration.worker_flags.emplace("speed", "fast");
  empty.pipeline.ProcessInitialConfiguration(std::move(configuration));
  EXPECT_EQ(Describe(*empty.pipeline.GetAndResetOpList()), "Flag(speed=fast)");
  const auto logged = empty.LoggedMessages();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back(), "Received an empty worker ID in the worker configuration.");
}

TEST(MessagePipeline, ConfigurationUpdateWithIdentityWarnsAndStillAppliesFlags) {
  PipelineFixture f;
  // The identity in the update must not replace the one already set, and refusing it must not cost
  // the flags that came in the same message. The checks below cover the three sides: the flag op,
  // a single warning, and the unchanged worker id.
  EXPECT_EQ(Feed(f, {Flags(false, {{"a", "1"}}, true)}), "Flag(a=1)");
  const auto logged = f.LoggedMessages();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "Received initial worker configuration more than once. New values ignored.");
  EXPECT_EQ(f.state.worker_id(), "me");
}

// The reply goes straight out through the network, not by way of an op, so the test looks at the
// sent messages; the sequence table covers the other half, that a ping gives the user nothing.
TEST(MessagePipeline, PingIsAnsweredByPongWithTheSameTimestamp) {
  PipelineFixture f;
  Feed(f, {Ping(123456789)});
  auto sent = f.network.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0]->has_pong());
  EXPECT_EQ(sent[0]->pong()->timestamp(), 123456789);
}

// Regression: adding a component again reset the worker's authority to 0
// without telling it.
TEST(MessagePipeline, AddedComponentKeepsTheWorkersAuthority) {
  PipelineFixture f;
  // The authority is read from the state and not from the ops, as this is where the fault was: the
  // worker had been told nothing, so the op list alone would have looked right.
  Feed(f, {Authority(true, 1, 54, 3), AddComponent(1, 54, 4)});
  EXPECT_EQ(f.state.GetAuthority(1, 54), WORKER_AUTHORITY_AUTHORITATIVE);
}

// A fault found while decoding ahead (an update, or an added component
// decoded from its bytes where it was received) is reported by the pipeline
// as it would have found it: same text, same log line, in order after the
// ops before it, on every path. An added component of an unregistered id is
// dropped without a look at it.
TEST(MessagePipeline, UndecodablePayloadFailsTheConnectionWithPayloadCodeOnEveryPath) {
  const struct {
    const char* name;
    std::vector<Fill> messages;
    const char* ops;
    const char* text;
  } cases[] = {
      {"update", {AddEntity(1), UpdateBytes(1, 54, "12 05 c2")}, "AddEntity(1)",
       "Failed to deserialize update for component ID 54: "},
      {"added component",
       {AddEntity(1), AddComponentBytes(1, 77, "12 05 c2"), AddComponentBytes(1, 54, "12 05 c2"),
        AddEntity(2)},
       "AddEntity(1) AddEntity(2)",  // the fixture's network goes on
       "Failed to deserialize snapshot for component ID 54: "},
  };
  for (const auto& c : cases) {
    // One error text is kept for each path and compared after the loop. The checks inside only
    // look at the start of the text; the comparison makes sure that the remainder, which comes
    // from the decoder, does not depend on the thread or the route that found the fault.
    std::string texts[3];
    for (const Path path : kPaths) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(path));
      PipelineFixture f;
      EXPECT_EQ(Feed(f, c.messages, path), c.ops);
      auto error = f.network.error();
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->first, shunt::ErrorCode::PAYLOAD);
      // `rfind` with position 0 can match only at the very start, so this is a prefix test: 0
      // means that the text begins with `c.text`, anything else that it does not.
      EXPECT_EQ(error->second.rfind(c.text, 0), 0u) << error->second;
      const auto logged = f.LoggedMessages();
      ASSERT_FALSE(logged.empty());
      EXPECT_EQ(logged.back(), error->second);
      texts[static_cast<int>(path)] = error->second;
    }
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_EQ(texts[0], texts[2]);
  }
}

// An added component in the form a runtime writes is decoded from the
// message's bytes into its one block: no envelope, and nothing of the
// message left for the pipeline thread to free.
TEST(MessagePipeline, AddedComponentFromBytesHoldsOnlyItsData) {
  // The message is built and copied into a plain vector before the counting allocator exists, so
  // that the counts below come from the decoder alone.
  ToWorkerRoot envelope;
  AddComponent(3, 54, 9)(*envelope);
  const auto serialized = envelope->Serialize().value();
  const Bytes bytes(serialized.begin(), serialized.end());
  testing_support::CountingAllocator allocator;
  auto decoded = DecodePlainUpdateMessage(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->kind(), DecodedUpdate::Kind::kAddedComponent);
  EXPECT_EQ(decoded->entity_id, 3);
  EXPECT_EQ(decoded->component_id, 54u);
  ASSERT_NE(decoded->data, nullptr);
  // The difference is the number of blocks still alive. One block means that the handle, the root
  // and the field records share a single allocation; temporaries freed along the way cancel out.
  EXPECT_EQ(allocator.allocations() - allocator.deallocations(), 1);
  EXPECT_EQ(Schema_GetInt32(Schema_GetComponentDataFields(decoded->data.get()), 1), 9);
  // Every allocation failing: nothing is taken and nothing is left.
  allocator.FailNextAllocations(1 << 30);
  const std::int64_t outstanding = allocator.outstanding_bytes();
  // Running out of memory here gives an empty result and no exception, which to the caller looks
  // like a form the decoder does not take. The outstanding bytes are compared with the value from
  // just before, since `decoded` still holds its block.
  EXPECT_FALSE(DecodePlainUpdateMessage(std::span<const std::uint8_t>(bytes)).has_value());
  EXPECT_EQ(allocator.outstanding_bytes(), outstanding);
  allocator.FailNextAllocations(0);
}

TEST(MessagePipeline, UpdateOfAnotherComponentFailsTheConnection) {
  for (const Path path : kPaths) {
    PipelineFixture f;
    // This payload is well formed, it just belongs to component 55 while the message names 54. It
    // must fail the connection like one that does not decode, and no op may come out for either
    // id.
    const PayloadBytes other = UpdatePayload(55, 1);
    EXPECT_EQ(Feed(f, {UpdateBytes(1, 54, ToHex(other.data(), other.size()))}, path), "");
    ASSERT_TRUE(f.network.error().has_value());
  }
}

// An update of a component without a vtable is dropped (with the lookup's
// log line) before its payload is looked at, also when it was decoded
// ahead: a bad payload then fails nothing.
TEST(MessagePipeline, UpdateOfAnUnregisteredComponentIsDroppedOnBothPaths) {
  for (const Path path : kPaths) {
    PipelineFixture f;
    // The second update shows that the pipeline goes on after the drop. Because the dropped
    // payload would not decode, the absence of an error also shows that a fault found ahead of
    // time is not reported for a component nobody registered.
    EXPECT_EQ(Feed(f, {UpdateBytes(1, 77, "12 05 c2"), Update(1, 54, 3)}, path),
              "Update(1,54,3)");
    EXPECT_FALSE(f.network.error().has_value());
  }
}

// Only an envelope that holds nothing but a component update is decoded on
// the network's thread; the rest keeps its envelope for the pipeline.
TEST(MessagePipeline, DecodeAheadTakesOnlyPlainUpdates) {
  struct Case {
    const char* name;
    Fill fill;
    bool decoded;
  };
  const Case cases[] = {
      {"plain update", Update(1, 54, 3), true},
      {"update with an undecodable payload", UpdateBytes(1, 54, "12 05 c2"), true},
      {"update and a ping before it", [](const proto::ToWorker& t) {
         // Calling two callables on the same envelope puts both members into it, which makes it
         // more than a plain update.
         Update(1, 54, 3)(t);
         Ping(5)(t);
       }, false},
      {"batch", Batch({Update(1, 54, 3)}), false},
      {"added entity", AddEntity(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToWorkerRoot envelope;
    c.fill(*envelope);
    ReceivedMessage message = ParseReceivedMessage(envelope->Serialize().value());
    DecodeAhead(message);
    // "Decoded" means that the payload was looked at, not that it was good: the undecodable row
    // expects true, with the fault carried along in the result. The added entity row expects false
    // because `DecodeAhead` leaves it in its envelope, although `DecodePlainUpdateMessage` does
    // take such a message from its bytes.
    EXPECT_EQ(message.decoded.has_value(), c.decoded);
    // Decoded: the envelope and its bytes are gone; else both are kept.
    EXPECT_EQ(message.parsed == nullptr, c.decoded);
    if (message.parsed != nullptr) {
      EXPECT_FALSE(message.parsed->bytes.empty());
    }
  }
}

// An added entity's message is taken from its bytes only as a runtime
// writes it (the entity id once, nothing else), with the id its envelope
// gives.
TEST(MessagePipeline, PlainAddedEntityBytesDecodeAsTheirEnvelope) {
  struct Case {
    const char* name;
    const char* hex;  // the whole message
    bool taken;
  };
  const Case cases[] = {
      {"as written", "12 02 08 05", true},
      {"negative id", "12 0b 08 ff ff ff ff ff ff ff ff ff 01", true},
      {"no id", "12 00", false},
      {"id twice", "12 04 08 05 08 06", false},
      {"another field", "12 04 08 05 10 01", false},
      {"id of another wire type", "12 02 0d 05", false},
      {"a second envelope field", "12 02 08 05 08 01", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = FromHex(c.hex);
    auto decoded = DecodePlainUpdateMessage(std::span<const std::uint8_t>(bytes));
    ASSERT_EQ(decoded.has_value(), c.taken);
    // A form that is not taken has nothing to compare. It is not an error either, as the message
    // can still be read through its envelope.
    if (!decoded) continue;
    EXPECT_EQ(decoded->kind(), DecodedUpdate::Kind::kAddedEntity);
    ReceivedMessage message = ParseReceivedMessage(std::span<const std::uint8_t>(bytes));
    ASSERT_FALSE(message.parsed->envelope->GetError().has_value());
    // The envelope's reading is the reference, so the table needs no expected ids and cannot drift
    // away from what the generated classes return.
    EXPECT_EQ(decoded->entity_id, message.parsed->envelope->add_entity()->entity_id());
  }
}

// Decoding from the bytes takes only the exact form a runtime writes and
// reads it as the envelope would be read; every other form is left to the
// envelope.
TEST(MessagePipeline, PlainUpdateBytesDecodeAsTheirEnvelope) {
  // Each row describes only the update's own fields; the loop below adds the outer tag and length.
  // The payload has to stay under 128 bytes because its length is written as a single byte in the
  // rows, and from 128 on a varint length takes two.
  const PayloadBytes payload = UpdatePayload(54, 3);
  const std::string p = ToHex(payload.data(), payload.size());
  ASSERT_LT(payload.size(), 128u);  // its length is one byte below
  const std::uint8_t length_byte = static_cast<std::uint8_t>(payload.size());
  const std::string length = ToHex(&length_byte, 1);
  struct Case {
    const char* name;
    std::string inner;  // the component update's fields, hex
    bool taken;
  };
  const Case cases[] = {
      {"as written", "08 07 10 36 1a " + length + " " + p, true},
      {"fields in another order", "1a " + length + " " + p + " 10 36 08 07", true},
      {"negative entity id in ten bytes",
       "08 fe ff ff ff ff ff ff ff ff 01 10 36 1a " + length + " " + p, true},
      {"undecodable payload", "08 07 10 36 1a 03 12 05 c2", true},
      {"no payload", "08 07 10 36", false},
      {"no entity id", "10 36 1a " + length + " " + p, false},
      {"entity id twice", "08 07 08 08 10 36 1a " + length + " " + p, false},
      {"unknown field", "08 07 10 36 20 01 1a " + length + " " + p, false},
      {"component id past 32 bits", "08 07 10 80 80 80 80 10 1a " + length + " " + p, false},
      {"entity id as bytes", "0a 01 07 10 36 1a " + length + " " + p, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes inner = FromHex(c.inner);
    Bytes bytes = {0x42};
    std::uint64_t size = inner.size();
    // Writes the size as a varint, seven bits at a time with the lowest first and the top bit set
    // while more follow. A size of 200 gives 0xc8 (72 plus the 128 marker), then 0x01. The loop
    // tests at its end so that a size of 0 still writes its one byte.
    do {
      bytes.push_back(static_cast<std::uint8_t>((size & 0x7f) | (size > 0x7f ? 0x80 : 0)));
      size >>= 7;
    } while (size != 0);
    bytes.insert(bytes.end(), inner.begin(), inner.end());
    auto from_bytes = DecodePlainUpdateMessage(std::span<const std::uint8_t>(bytes));
    ASSERT_EQ(from_bytes.has_value(), c.taken);
    // Trailing bytes or a second envelope field are never taken.
    Bytes longer = bytes;
    longer.push_back(0x08);
    longer.push_back(0x01);
    EXPECT_FALSE(DecodePlainUpdateMessage(std::span<const std::uint8_t>(longer)).has_value());
    ReceivedMessage message = ParseReceivedMessage(std::span<const std::uint8_t>(bytes));
    ASSERT_FALSE(message.parsed->envelope->GetError().has_value());
    // Every row, taken or not, must decode by way of the envelope. This shows that a refusal by
    // the byte decoder sends the message along the longer route and loses nothing.
    DecodeAhead(message);
    ASSERT_TRUE(message.decoded.has_value());
    if (!from_bytes) continue;
    EXPECT_EQ(from_bytes->entity_id, message.decoded->entity_id);
    EXPECT_EQ(from_bytes->component_id, message.decoded->component_id);
    // Both routes must agree on whether there was a fault, and then on its text. After a fault
    // both leave `update` null, so the loop goes on to the next row before anything is serialized.
    ASSERT_EQ(from_bytes->error == nullptr, message.decoded->error == nullptr);
    if (from_bytes->error != nullptr) {
      EXPECT_EQ(*from_bytes->error, *message.decoded->error);
    }
    ASSERT_EQ(from_bytes->update == nullptr, message.decoded->update == nullptr);
    if (from_bytes->update == nullptr) continue;
    // Two schema objects cannot be compared directly, so each one's fields are written out again
    // and the bytes are compared. Hex text is used so that a mismatch can be read in the test
    // output.
    const auto encode = [](Schema_ComponentUpdate* update) {
      auto values = pbio::lib::PbioProtoBase(Schema_GetComponentUpdateFields(update)).Serialize();
      return ToHex(values->data(), values->size());
    };
    EXPECT_EQ(encode(from_bytes->update.get()), encode(message.decoded->update.get()));
  }
}

// A message whose envelope did not parse is refused whole, through the
// path the network's messages take.
TEST(MessagePipeline, ReceivedMessageThatDidNotParseFailsTheConnection) {
  PipelineFixture f;
  const Bytes bytes = FromHex("42 05 08");  // field 8 cut short
  ReceivedMessage message = ParseReceivedMessage(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(message.parsed->envelope->GetError().has_value());
  // `DecodeAhead` must leave a message with a parse error alone. The refusal belongs to the
  // pipeline, which reports it in order with the messages around it.
  DecodeAhead(message);
  EXPECT_FALSE(message.decoded.has_value());
  f.pipeline.ProcessReceived(message);
  EXPECT_EQ(Describe(*f.pipeline.GetAndResetOpList()), "");
  ASSERT_TRUE(f.network.error().has_value());
  EXPECT_EQ(f.network.error()->first, shunt::ErrorCode::PAYLOAD);
}

// Regression: only the envelope's own parse was checked before handling;
// a nested record that did not parse (an op of a batch, the update of a
// plain update message) read as the fields before its fault, and the
// message's other ops reached the user. The message is now refused whole
// on every path, its ops taken back.
TEST(MessagePipeline, ReceivedMessageWithAMalformedNestedRecordFailsTheConnection) {
  // A batch of two ops and a third whose record holds a bad tag (field 1,
  // wire type 6).
  ToWorkerRoot batch;
  Batch({AddEntity(1), AddComponent(1, 54, 5)})(*batch);
  const auto serialized = batch->Serialize().value();
  const Bytes good(serialized.begin(), serialized.end());
  // The two checks guard the patching below, which raises the length in place: the second byte
  // must be the whole length and must stay a single byte once four are added. With a limit of 0x7c
  // the largest length let through is 123, and 123 + 4 = 127 still fits in seven bits.
  ASSERT_EQ(good[0], 0x4a);
  ASSERT_LT(good[1], 0x7c);  // a one-byte length, room for four more
  Bytes bad_batch = good;
  // The length has to grow with the four bytes appended next. Otherwise they would lie outside the
  // batch and be read as another field of the envelope, and the fault would no longer be nested.
  bad_batch[1] = static_cast<std::uint8_t>(bad_batch[1] + 4);
  for (std::uint8_t byte : {0x0a, 0x02, 0x0e, 0x00}) bad_batch.push_back(byte);
  const struct {
    const char* name;
    Bytes bytes;
    bool after_ops;
  } cases[] = {
      {"op of a batch", bad_batch, true},
      {"update of a plain update message", FromHex("42 03 08 01 0e"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineFixture f;
    ReceivedMessage message = ParseReceivedMessage(std::span<const std::uint8_t>(c.bytes));
    // The envelope itself reports no error, since the bad tag lies inside a nested record. This is
    // the very condition the test needs: checking only the envelope would let the message through.
    ASSERT_FALSE(message.parsed->envelope->GetError().has_value());
    DecodeAhead(message);
    EXPECT_FALSE(message.decoded.has_value());
    f.pipeline.ProcessReceived(message);
    // The first two ops of the batch are well formed, yet none may reach the user, not even the
    // opening critical section. A message is delivered whole or not at all.
    EXPECT_EQ(Describe(*f.pipeline.GetAndResetOpList()), "");
    ASSERT_TRUE(f.network.error().has_value());
    EXPECT_EQ(f.network.error()->first, shunt::ErrorCode::PAYLOAD);
    EXPECT_EQ(f.network.error()->second, "encountered invalid wire type while reading object");
  }
}

// Regression: with dynamic components, a delegation's payload whose entity
// state record did not parse added the component from the fields before the
// fault (none). The connection now fails with the parse text.
TEST(MessagePipeline, DelegationWithAMalformedStateRecordFailsTheConnection) {
  PipelineParameters parameters;
  parameters.enable_dynamic_components = true;
  PipelineFixture f(parameters);
  // EntityComponentUpdate{entity_state: <record with a bad tag: field 1,
  // wire type 6>}.
  const Bytes payload = FromHex("12 02 0e 00");
  // Capturing by reference is fine in this one place because `Deliver` runs the callable before it
  // returns, while `payload` is still alive.
  Deliver(f, [&](const proto::ToWorker& t) {
    auto m = t.add_delegate_component();
    m.set_entity_id(1);
    m.set_component_id(54);
    m.set_entity_component_update(m.Copy(pbio::lib::ByteSpan(payload.data(), payload.size())));
  });
  // Only the absence of an added component is checked, as that was the wrong result: a component
  // made up from a record that had not been read to its end.
  EXPECT_EQ(Describe(*f.pipeline.GetAndResetOpList()).find("AddComponent"), std::string::npos);
  ASSERT_TRUE(f.network.error().has_value());
  EXPECT_EQ(f.network.error()->first, shunt::ErrorCode::PAYLOAD);
  EXPECT_EQ(f.network.error()->second,
            "Failed to deserialize snapshot for component ID 54: encountered invalid wire type "
            "while reading object");
}

// Every allocation of parsing and decoding a received message fails once
// in turn: the receiving thread gets std::bad_alloc or a whole message (an
// update that did not decode carries its fault's text), and nothing is
// left allocated.
TEST(MessagePipeline, ReceivedMessagesOutOfMemoryThrowOrComeWhole) {
  // The forms are serialized before any counting allocator exists, so allocation number n in the
  // loop below falls in the parsing and decoding, not in the preparation.
  const auto serialized = [](const Fill& fill) {
    ToWorkerRoot envelope;
    fill(*envelope);
    const auto bytes = envelope->Serialize().value();
    return Bytes(bytes.begin(), bytes.end());
  };
  const Bytes forms[] = {serialized(Ping(5)),
                         serialized(Update(1, 54, 3)),
                         serialized(UpdateBytes(1, 54, "12 05 c2")),
                         serialized(AddComponent(1, 54, 3)),
                         serialized(AddComponentBytes(1, 54, "12 05 c2")),
                         FromHex("42 05 08")};
  for (const Bytes& bytes : forms) {
    SCOPED_TRACE(ToHex(bytes.data(), bytes.size()));
    int whole = 0;
    // Each round starts with a new allocator and fails the n-th allocation alone. Once n is larger
    // than the number of allocations a form needs, nothing fails and the round runs to its end, so
    // the range must reach past the longest form for every allocation to have had its turn.
    for (int n = 1; n < 40; ++n) {
      testing_support::CountingAllocator allocator;
      allocator.FailAllocationNumber(n);
      try {
        ReceivedMessage message = ParseReceivedMessage(std::span<const std::uint8_t>(bytes));
        ASSERT_NE(message.parsed, nullptr) << "failing allocation " << n;
        DecodeAhead(message);
        if (message.decoded && message.decoded->update == nullptr) {
          EXPECT_NE(message.decoded->error, nullptr) << "failing allocation " << n;
        }
        // Which member must be filled depends on the kind: `data` for an added component, `update`
        // otherwise. If it is null, the fault's text has to be there, so a failed allocation can
        // never pass for an empty but valid result.
        auto from_bytes = DecodePlainUpdateMessage(std::span<const std::uint8_t>(bytes));
        if (from_bytes && (from_bytes->kind() == DecodedUpdate::Kind::kAddedComponent
                               ? from_bytes->data == nullptr
                               : from_bytes->update == nullptr)) {
          EXPECT_NE(from_bytes->error, nullptr) << "failing allocation " << n;
        }
        ++whole;
      } catch (const std::bad_alloc&) {
      }
      // By now the message and the decoded result have been destroyed with the scope of the try
      // block, on the normal and on the throwing path alike, so whatever is still counted has
      // leaked. The allocator is new in each round, hence the comparison with 0.
      ASSERT_EQ(allocator.outstanding_bytes(), 0) << "failing allocation " << n;
    }
    EXPECT_GT(whole, 0);
  }
}

TEST(MessagePipeline, RefusedCommandRequestsAnswerTheRuntime) {
  PipelineFixture f;
  Feed(f, {BeginCommand(8, 1, 77, 1, 9, 100)});
  // Written by hand because `BeginCommand` builds its payload for the component id it is given and
  // cannot produce one that disagrees with the endpoint.
  Feed(f, {[](const proto::ToWorker& t) {  // payload for another component
    auto m = t.add_begin_command();
    m.set_request_id(9);
    auto request = m.add_request().add_entity_command_request();
    auto endpoint = request.add_endpoint();
    endpoint.set_entity_id(1);
    endpoint.set_component_id(54);
    request.set_payload(Keep(request, FromHex("3a 02 0a 00")));
  }});
  // Both refusals are collected with one call, in the order in which the requests came. Neither
  // became an op, so the runtime would be left waiting for the deadline if these answers were not
  // sent.
  auto sent = f.network.TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->end_command()->unimplemented_error_message(),
            "Worker me authoritative over target component 77 does not have the component in "
            "its registry.");
  EXPECT_EQ(sent[1]->end_command()->request_id(), 9u);
  EXPECT_EQ(sent[1]->end_command()->unimplemented_error_message(),
            "Worker me authoritative over target component 54 failed to deserialize the "
            "request.");
}

TEST(MessagePipeline, EntityCommandRoundTripAsCallee) {
  PipelineFixture f;
  EXPECT_EQ(Feed(f, {BeginCommand(7, 1, 54, 2, 9, 300)}), "Request(7,1,300,caller/ai,54,2,9)");
  const auto& vtable = *f.state.LookupComponentVtable(54, f.api_logger);
  // False means that the response did not take the loopback route; it went out to the runtime, as
  // the sent message below shows. The short-circuit test expects true from the same call.
  EXPECT_FALSE(f.commands.HandleOutgoingEntityResponse(
      7, CommandResponseHandle({54, 2}, &vtable, ResponseWithValue(10), true, nullptr)));
  auto sent = f.network.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->end_command()->request_id(), 7u);
  // Answering twice: the second one is unknown.
  EXPECT_FALSE(f.commands.HandleOutgoingEntityResponseFailure(7, "again"));
  EXPECT_TRUE(f.network.TakeSent().empty());
  const auto logged = f.LoggedMessages();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().rfind("Tried to send outgoing command failure for unknown request ID 7.",
                                0),
            0u);
}

// Regression: a response for the wrong component consumed the request, so
// the right answer could no longer be sent.
TEST(MessagePipeline, ResponseForTheWrongComponentKeepsTheRequest) {
  PipelineFixture f;
  // Component 55 is registered so that a proper response handle can be made for it. What is
  // refused is then the mismatch with the request, which was for 54, and not an unknown component.
  f.state.RegisterComponentVtable(CountingVtable(55, &f.counts));
  Feed(f, {BeginCommand(7, 1, 54, 1, 9, 300)});
  const auto& vtable = *f.state.LookupComponentVtable(55, f.api_logger);
  EXPECT_FALSE(f.commands.HandleOutgoingEntityResponse(
      7, CommandResponseHandle({55, 1}, &vtable, ResponseWithValue(10), true, nullptr)));
  EXPECT_TRUE(f.network.TakeSent().empty());
  // This call shows that the request survived the refused response: it can only send an answer if
  // id 7 is still known.
  EXPECT_FALSE(f.commands.HandleOutgoingEntityResponseFailure(7, "refused"));
  auto sent = f.network.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->end_command()->application_error_message(), "refused");
}

TEST(MessagePipeline, EntityCommandRoundTripAsCaller) {
  PipelineFixture f;
  const auto& vtable = *f.state.LookupComponentVtable(54, f.api_logger);
  auto [id, short_circuit] = f.commands.HandleOutgoingEntityRequest(
      1, CommandRequestHandle({54, 2}, &vtable, RequestWithValue(5), true, nullptr), 1000, true);
  EXPECT_EQ(id, 0);
  EXPECT_FALSE(short_circuit);
  auto sent = f.network.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->begin_command()->deadline()->deadline_ms(), 1000u);
  // Two more requests take the ids 1 and 2, so each reply below exercises an outcome of its own.
  // Short-circuiting is off for them, though without authority it would not have happened for the
  // first request either.
  auto [second, unused] = f.commands.HandleOutgoingEntityRequest(
      1, CommandRequestHandle({54, 2}, &vtable, RequestWithValue(5), true, nullptr), 1000, false);
  auto [third, unused2] = f.commands.HandleOutgoingEntityRequest(
      1, CommandRequestHandle({54, 2}, &vtable, RequestWithValue(5), true, nullptr), 1000, false);
  // Four replies give three ops: a success, a time-out with its message, and a success without
  // payload that turns into "malformed response". That third reply uses up id 2, so the
  // well-formed one after it finds no request and yields nothing.
  EXPECT_EQ(Feed(f, {EndEntityCommand(0, 1, 54, 2, 11), EndEntityCommand(1, 4, 54, 2, -1, "late"),
                    EndEntityCommand(2, 1, 54, 2, -1), EndEntityCommand(2, 1, 54, 2, 12)}),
            "Response(0,1,1,success,54,2,11) Response(1,1,2,late,54,2,-) "
            "Response(2,1,7,malformed response,54,2,-)");
  (void)second;
  (void)third;
  // The last response was for an id already answered: unexpected.
  EXPECT_EQ(f.metrics.GetMetricSamples(1).gauges.size() > 0, true);
}

TEST(MessagePipeline, ShortCircuitedCommandsGoThroughTheLoopbackList) {
  PipelineFixture f;
  Feed(f, {Authority(true, 1, 54, 3)});
  const auto& vtable = *f.state.LookupComponentVtable(54, f.api_logger);
  auto [id, short_circuit] = f.commands.HandleOutgoingEntityRequest(
      1, CommandRequestHandle({54, 1}, &vtable, RequestWithValue(5), true, nullptr), 1000, true);
  EXPECT_TRUE(short_circuit);
  // Ids of short-circuited requests start at 2^32, above anything a 32-bit id on the wire can
  // hold, so they cannot be mixed up with ids of requests sent to the runtime, which start at 0 in
  // this fixture.
  EXPECT_EQ(id, std::int64_t{1} << 32);
  EXPECT_TRUE(f.network.TakeSent().empty());
  EXPECT_EQ(Describe(*f.state.TakeLoopbackOps()), "Request(4294967296,1,1000,me/physics,54,1,5)");
  // The user object is created by the test itself and not by the vtable's callbacks, so it has to
  // be added to the live count by hand.
  ++f.counts.live;
  auto* user = new UserObject{21};
  EXPECT_TRUE(f.commands.HandleOutgoingEntityResponse(
      id, CommandResponseHandle({54, 1}, &vtable, ResponseWithValue(6), true, user)));
  OpListPtr loopback = f.state.TakeLoopbackOps();
  EXPECT_EQ(Describe(*loopback), "Response(4294967296,1,1,success,54,1,6)");
  // The caller gets the very object the callee passed in; a short-circuited response is not
  // serialized and parsed again.
  EXPECT_EQ(loopback->ops()[0].op.command_response.response.user_handle, user);

  // After the authority is gone: "authority lost"; a failure reaches the caller as 6.
  auto [lost, ignored] = f.commands.HandleOutgoingEntityRequest(
      1, CommandRequestHandle({54, 1}, &vtable, RequestWithValue(5), true, nullptr), 1000, true);
  auto [failed, ignored2] = f.commands.HandleOutgoingEntityRequest(
      1, CommandRequestHandle({54, 1}, &vtable, RequestWithValue(5), true, nullptr), 1000, true);
  // Takes the two request ops off the loopback list, so that the comparison at the end sees the
  // responses alone.
  f.state.TakeLoopbackOps();
  EXPECT_TRUE(f.commands.HandleOutgoingEntityResponseFailure(failed, "no thanks"));
  // The authority goes after the requests were made but before `lost` is answered. The failure for
  // `failed` was sent earlier and keeps its own status and text, while the later success is
  // replaced by "authority lost" and its payload does not come through.
  Feed(f, {Authority(false, 1, 54, 3)});
  EXPECT_TRUE(f.commands.HandleOutgoingEntityResponse(
      lost, CommandResponseHandle({54, 1}, &vtable, ResponseWithValue(6), true, nullptr)));
  EXPECT_EQ(Describe(*f.state.TakeLoopbackOps()),
            "Response(4294967298,1,6,no thanks,54,1,-) Response(4294967297,1,4,authority lost,54,1,-)");
  (void)ignored;
  (void)ignored2;
}

TEST(MessagePipeline, ShortCircuitNeedsFullAuthority) {
  PipelineFixture f;
  Feed(f, {Imminent(1, 54)});
  const auto& vtable = *f.state.LookupComponentVtable(54, f.api_logger);
  auto [id, short_circuit] = f.commands.HandleOutgoingEntityRequest(
      1, CommandRequestHandle({54, 1}, &vtable, RequestWithValue(5), true, nullptr), 1000, true);
  // Loss imminent counts as not enough authority, so the request is sent out like any other and
  // gets the ordinary id 0 instead of one from 2^32 upwards.
  EXPECT_FALSE(short_circuit);
  EXPECT_EQ(id, 0);
}

TEST(MessagePipeline, SystemCommandResultsWithTheirStatusMapping) {
  PipelineFixture f;
  ToWorkerRoot unused;
  proto::SystemCommandRequest request(nullptr);
  // The number of ids asked for is taken from the request at registration: the response names only
  // the first id, and the op joins both as "100,10". The other types are registered with an empty
  // request, as nothing from it shows up in their ops.
  pbio::lib::PbioRoot<proto::SystemCommandRequest> reserve;
  reserve->add_reserve_entity_id_request().set_num_ids_to_reserve(10);
  const auto id_reserve =
      f.commands.RegisterOutgoingRequest(1000, RequestType::kReserveEntityIds, *reserve, 0);
  const auto id_create =
      f.commands.RegisterOutgoingRequest(1000, RequestType::kCreateEntity, request, 0);
  const auto id_create_failed =
      f.commands.RegisterOutgoingRequest(1000, RequestType::kCreateEntity, request, 0);
  // The entity id is handed over at registration because the reply does not contain it; this is
  // where the 33 in "Delete(3,33,2,slow)" comes from, even though the runtime reported a failure
  // without a response.
  const auto id_delete =
      f.commands.RegisterOutgoingRequest(1000, RequestType::kDeleteEntity, request, 33);
  const auto id_query =
      f.commands.RegisterOutgoingRequest(1000, RequestType::kEntityQuery, request, 0);
  const auto id_count =
      f.commands.RegisterOutgoingRequest(1000, RequestType::kEntityQuery, request, 0);
  const auto id_bad_query =
      f.commands.RegisterOutgoingRequest(1000, RequestType::kEntityQuery, request, 0);
  const PayloadBytes data = DataPayload(54, 8);
  // The per-component bytes of an entity state: the component's own fields.
  const Bytes fields = FromHex("08 08");
  const std::string ops = Feed(
      f, {EndSystemCommand(static_cast<std::uint32_t>(id_reserve), 1, "",
                           [](const proto::SystemCommandResponse& r) {
                             r.add_reserve_entity_id_response().add_entity_id().set_id(100);
                           }),
          EndSystemCommand(static_cast<std::uint32_t>(id_create), 1, "",
                           [](const proto::SystemCommandResponse& r) {
                             r.add_create_entity_response();
                           }),
          EndSystemCommand(static_cast<std::uint32_t>(id_create_failed), 12, "odd", nullptr),
          EndSystemCommand(static_cast<std::uint32_t>(id_delete), 4, "slow", nullptr),
          EndSystemCommand(static_cast<std::uint32_t>(id_query), 1, "",
                           [&](const proto::SystemCommandResponse& r) {
                             auto result = r.add_entity_query_response().append_result();
                             // An incomplete result is reported with status 6, but the snapshots
                             // that did arrive are still passed on. The second one is left empty
                             // on purpose: it comes out as entity 0 without components instead of
                             // being dropped or failing the query.
                             result.set_is_complete(false);
                             auto first = result.append_snapshot();
                             first.add_id().set_id(5);
                             auto state = first.add_state();
                             // The state is keyed by component id used as the field number, so the
                             // bytes are added through the raw object under field 54; the op then
                             // shows them as "5{54=8}". They are copied into the message first, as
                             // elsewhere.
                             Pbio_AddBytes(state.GetPbioObject(), 54,
                                           state.Copy(pbio::lib::ByteSpan(fields.data(),
                                                                          fields.size()))
                                               .data(),
                                           static_cast<std::uint32_t>(fields.size()));
                             result.append_snapshot();  // no id, no state
                           }),
          EndSystemCommand(static_cast<std::uint32_t>(id_count), 1, "",
                           [](const proto::SystemCommandResponse& r) {
                             auto result = r.add_entity_query_response().append_result();
                             result.set_is_complete(true);
                             result.set_count(42);
                           }),
          EndSystemCommand(static_cast<std::uint32_t>(id_bad_query), 1, "",
                           [](const proto::SystemCommandResponse& r) {
                             // A query answer must hold exactly one result here; with two, the op
                             // is a "malformed response" with a count of 0, and neither result is
                             // used.
                             auto query = r.add_entity_query_response();
                             query.append_result();
                             query.append_result();
                           })});
  EXPECT_EQ(ops,
            "Reserve(0,1,success,100,10) Create(1,7,malformed response,0) Create(2,7,odd,0) "
            "Delete(3,33,2,slow) Query(4,6,incomplete result set,2,5{54=8},0{}) "
            "Query(5,1,success,42) Query(6,7,malformed response,0)");
}

TEST(MessagePipeline, RuntimeStatusCodesMapToOpStatusCodes) {
  // The last three rows are the ones to keep in mind when the mapping is changed: codes outside 1
  // to 9, zero and negative ones among them, must give 7, so that a code the mapping does not know
  // reaches the user as an error and never as a success.
  const std::pair<std::int32_t, std::uint8_t> table[] = {
      {1, 1}, {2, 7}, {3, 7}, {4, 2}, {5, 7}, {6, 3}, {7, 4}, {8, 5}, {9, 6}, {0, 7}, {10, 7},
      {-3, 7}};
  for (const auto& [runtime, op] : table) EXPECT_EQ(MapRuntimeStatusCode(runtime), op) << runtime;
}

TEST(MessagePipeline, TimeArithmeticOfRequests) {
  // The four results fit one rule: the time-out plus a grace period as long as the time-out
  // itself, but at least 1000 ms. So 999 gives 999 + 1000 = 1999, 1001 gives 1001 + 1001 = 2002,
  // and a time-out of 0 still leaves 1000 ms.
  EXPECT_EQ(MakeRequestData(0, 999, RequestType::kEntityCommand, 0).cleanup_time_ms, 1999);
  EXPECT_EQ(MakeRequestData(0, 1000, RequestType::kEntityCommand, 0).cleanup_time_ms, 2000);
  EXPECT_EQ(MakeRequestData(0, 1001, RequestType::kEntityCommand, 0).cleanup_time_ms, 2002);
  EXPECT_EQ(MakeRequestData(0, 0, RequestType::kEntityCommand, 0).cleanup_time_ms, 1000);
  // Going to the wire keeps the low 32 bits: 4294967301 is 2^32 + 5 and becomes 5. Coming back
  // must not extend the sign, so the largest raw id stays 4294967295 and does not turn into -1.
  EXPECT_EQ(ConvertPublicRequestIdToRemoteRaw(4294967301), 5u);
  EXPECT_EQ(ConvertRemoteRawRequestIdToPublic(4294967295u), 4294967295);
}

}  // namespace
}  // namespace quendalith::message_pipeline
