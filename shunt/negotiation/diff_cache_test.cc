/*
 * Sends updates through a send cache, a receive cache or both, and checks what travels, what comes
 * back and what stays cached. Encode builds the inner bytes, MakeUpdate wraps them in a message
 * that a send cache rewrites in place, Wire and Parse stand in for the connection, and the receive
 * cache must give back the bytes Encode made. A diff refers to bytes stored by an earlier update,
 * so a pair of caches needs the same format, the same updates in the same order and the same
 * purges. Other tests cover refused settings and updates, separate entries per entity and
 * component, and memory kept between diffs.
 */
#include "shunt/negotiation/diff_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "schema_object/pbio.h"
#include "schema_object/pbio_proto_base.h"
#include "foundations/testing/counting_allocator.h"
#include "shunt/negotiation/testing/diff.h"
#include "shunt/negotiation/testing/json_text.h"

namespace quendalith::shunt::protocol {
namespace {

using diff::testing::Bytes;
using diff::testing::Hex;
using diff::testing::RunWithInput;
using pbio::lib::ByteSpan;
using pbio::lib::PbioRoot;
using ::pbio_temporary::quendalith::protocol::OpaqueComponentUpdate;

// The number is also written out by hand elsewhere: as the tag bytes b2 03 (54 << 3 | 2 = 434) in
// kRefused, and as 54 in the expected protoc output and error messages. A change here must be made
// there too.
constexpr std::uint32_t kComponent = 54;

// Leaves component_settings alone, so the given format applies to whatever component a test uses.
ProtocolSettings_DeltaEncoding Settings(ComponentDiffFormat format) {
  ProtocolSettings_DeltaEncoding settings;
  settings.default_setting = format;
  return settings;
}

// What an update carries, built with the object model the way a worker
// serialises it.
struct UpdateParts {
  // The tests fill this struct by position (fields, clears, event, other_component), so a new
  // member belongs at the end, with a default.
  qsl::vector<std::pair<std::uint32_t, Bytes>> fields;  // of component kComponent
  qsl::vector<std::uint32_t> clears = {};
  std::optional<Bytes> event = {};            // field 1 of the event object
  std::optional<Bytes> other_component = {};  // field 1 of component 60
  // Names the object in the entity state and in the event alike. MakeUpdate takes its component id
  // separately, and the two have to agree for the cache to find the fields.
  std::uint32_t component = kComponent;
};

// Nests the parts as EntityComponentUpdate does: ids to clear in field 1, the entity state in
// field 2, events in field 3. The result is an owned copy, independent of the root that dies on
// return.
Bytes Encode(const UpdateParts& parts) {
  PbioRoot<pbio::lib::PbioProtoBase> root;
  Pbio_Object* update = root->GetPbioObject();
  for (std::uint32_t id : parts.clears) Pbio_AddUint32(update, 1, id);
  Pbio_Object* state = Pbio_AddNewObject(update, 2);
  // Added even when parts.fields is empty, which happens in the random test when all four fields
  // are skipped.
  Pbio_Object* data = Pbio_AddNewObject(state, parts.component);
  for (const auto& [id, value] : parts.fields) {
    Pbio_AddBytes(data, id, value.data(), static_cast<std::uint32_t>(value.size()));
  }
  // Sits beside the component under test in the same entity state. A cache working on kComponent
  // must carry it through unchanged.
  if (parts.other_component.has_value()) {
    Pbio_AddBytes(Pbio_AddNewObject(state, 60), 1, parts.other_component->data(),
                  static_cast<std::uint32_t>(parts.other_component->size()));
  }
  if (parts.event.has_value()) {
    Pbio_AddBytes(Pbio_AddNewObject(Pbio_AddNewObject(update, 3), parts.component), 1,
                  parts.event->data(), static_cast<std::uint32_t>(parts.event->size()));
  }
  auto bytes = root->Serialize();
  EXPECT_TRUE(bytes.ok());
  return Bytes(bytes->begin(), bytes->end());
}

// A message as the wire carries it.
Bytes Wire(const OpaqueComponentUpdate& update) {
  // Serialising and parsing again gives the receiver a message that shares no memory with the
  // sender's.
  auto bytes = update.Serialize();
  EXPECT_TRUE(bytes.ok());
  return Bytes(bytes->begin(), bytes->end());
}

Bytes ToBytes(ByteSpan span) { return Bytes(span.begin(), span.end()); }

// Builds an update message whose bytes live in its own arena.
PbioRoot<OpaqueComponentUpdate> MakeUpdate(std::int64_t entity, std::uint32_t component,
                                           const Bytes& entity_component_update) {
  // Callers pass temporaries such as Encode(...), which are gone after the statement. The copy
  // into the message's own arena keeps the bytes alive as long as the returned root.
  PbioRoot<OpaqueComponentUpdate> update;
  update->set_entity_id(entity);
  update->set_component_id(component);
  update->set_entity_component_update(
      update->Copy(ByteSpan(entity_component_update.data(), entity_component_update.size())));
  return update;
}

PbioRoot<OpaqueComponentUpdate> Parse(const Bytes& wire) {
  PbioRoot<OpaqueComponentUpdate> update;
  // The wire bytes are often a temporary too, as in Parse(Wire(*first)), so they are copied into
  // the arena before parsing.
  EXPECT_TRUE(update->MergeFrom(update->Copy(ByteSpan(wire.data(), wire.size()))).ok());
  return update;
}

// Looks a gauge up by its exact key. An unknown name fails the test through ADD_FAILURE, since
// gtest's fatal assertions cannot be used in a function that returns a value; the 0 just lets the
// caller go on.
std::uint64_t Gauge(InternalMetrics& metrics, const std::string& name) {
  for (const auto& sample : metrics.GetMetricSamples(0).gauges) {
    if (name == sample.key) return static_cast<std::uint64_t>(sample.value);
  }
  ADD_FAILURE() << "no metric " << name;
  return 0;
}

// The formats that the repeated-field and the back-to-back tests run through. A format added here
// is covered by both.
const ComponentDiffFormat kFormats[] = {ComponentDiffFormat::binary_v1,
                                        ComponentDiffFormat::queue_v1,
                                        ComponentDiffFormat::heuristic_v1};

TEST(DiffCache, SetupRefusesUnknownFormatsAndKeepsOldSettings) {
  InternalMetrics metrics;
  DiffedUpdateSendCache cache(metrics);
  // Before any set-up the default format is none, so no component needs processing.
  EXPECT_FALSE(cache.RequiresProcessing(kComponent));
  ASSERT_TRUE(cache.SetupAndEnable(Settings(ComponentDiffFormat::queue_v1)).ok());
  EXPECT_TRUE(cache.RequiresProcessing(kComponent));

  ProtocolSettings_DeltaEncoding bad;
  bad.default_setting = ComponentDiffFormat::unrecognised;
  bad.component_settings = {{54, ComponentDiffFormat::unrecognised},
                            {60, ComponentDiffFormat::unrecognised},
                            {61, ComponentDiffFormat::none}};
  Result<> refused = cache.SetupAndEnable(bad);
  ASSERT_TRUE(refused.has_error());
  const std::string text(refused.message());
  // rfind with position 0 tests for a prefix. The component lines are searched for instead, so
  // their order is left open.
  EXPECT_EQ(text.rfind("DefaultFormat is UNKNOWN.\n", 0), 0u) << text;
  EXPECT_NE(text.find("Component ID 54 format is UNKNOWN.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Component ID 60 format is UNKNOWN.\n"), std::string::npos) << text;
  // The exact length shows that nothing else is in the message, in particular no line for
  // component 61, whose format none is valid. Counting the line for 54 twice works because 54 and
  // 60 have the same number of digits.
  EXPECT_EQ(text.size(), std::string("DefaultFormat is UNKNOWN.\n").size() +
                             2 * std::string("Component ID 54 format is UNKNOWN.\n").size());
  // Had the refused settings been taken over even in part, 61 would now be none. It still falls
  // under the queue_v1 default set before.
  EXPECT_TRUE(cache.RequiresProcessing(61));  // old default still in force

  ProtocolSettings_DeltaEncoding per_component = Settings(ComponentDiffFormat::binary_v1);
  per_component.component_settings = {{61, ComponentDiffFormat::none}};
  ASSERT_TRUE(cache.SetupAndEnable(per_component).ok());
  EXPECT_FALSE(cache.RequiresProcessing(61));
  EXPECT_TRUE(cache.RequiresProcessing(62));
}

TEST(DiffCache, FormatNoneLeavesTheUpdateUntouched) {
  InternalMetrics metrics;
  DeltaEncodingCaches caches(metrics);
  const Bytes b = Encode({{{1, Hex("30 31 32 33 34 35 36 37")}}});
  // The second round sends the same value again, which would come out as a diff if the first round
  // had been cached.
  for (int round = 0; round < 2; ++round) {
    auto update = MakeUpdate(7, kComponent, b);
    const Bytes before = Wire(*update);
    ASSERT_TRUE(caches.send.ProcessUpdate(*update).ok());
    ASSERT_TRUE(caches.receive.ProcessUpdate(*update).ok());
    EXPECT_EQ(Wire(*update), before);
  }
  EXPECT_EQ(caches.send.cached_entity_count(), 0u);
}

// Sending one field's same value twice: the first travels whole (a diff
// from nothing never fits), the second as a single copy record that
// protoc reads back as the only field diff.
TEST(DiffCache, RepeatedFieldTravelsAsDiffAndDecodesWithProtoc) {
  for (ComponentDiffFormat format : kFormats) {
    SCOPED_TRACE(static_cast<int>(format));
    InternalMetrics send_metrics;
    InternalMetrics receive_metrics;
    DiffedUpdateSendCache send(send_metrics);
    DiffedUpdateReceiveCache receive(receive_metrics);
    ASSERT_TRUE(send.SetupAndEnable(Settings(format)).ok());
    ASSERT_TRUE(receive.SetupAndEnable(Settings(format)).ok());
    // Field 1 holds 8 bytes: its own encoding "0a 08 ..." is 10 bytes.
    const Bytes b = Encode({{{1, Hex("61 62 63 64 65 66 67 68")}}});

    auto first = MakeUpdate(7, kComponent, b);
    ASSERT_TRUE(send.ProcessUpdate(*first).ok());
    // With nothing cached the field has no old bytes to copy from, so it stays whole and the
    // attempt counts as one abandoned diff.
    EXPECT_EQ(first->field_diffs_size(), 0u);
    EXPECT_EQ(ToBytes(first->entity_component_update()), b);
    EXPECT_EQ(Gauge(send_metrics, "connection_delta_compression_egress_diffs_abandoned"), 1u);
    // The receive cache must see updates without diffs as well: here it stores the ten bytes that
    // the second update's diff copies from.
    auto first_received = Parse(Wire(*first));
    ASSERT_TRUE(receive.ProcessUpdate(*first_received).ok());

    auto second = MakeUpdate(7, kComponent, b);
    ASSERT_TRUE(send.ProcessUpdate(*second).ok());
    // The single field left as a diff and there are no clears or events, so nothing remains of the
    // inner update and the member is dropped rather than sent empty.
    EXPECT_FALSE(second->has_entity_component_update());
    const Bytes wire = Wire(*second);
    // Needs protoc on the path. Field 4 is the field_diffs entry: key 1 and the value 0a 00 00,
    // shown as \n\000\000, which copies ten old bytes and adds none. Field 3, the inner update, is
    // absent.
    EXPECT_EQ(RunWithInput("protoc --decode_raw", wire),
              "1: 7\n2: 54\n4 {\n  1: 1\n  2: \"\\n\\000\\000\"\n}\n");
    EXPECT_EQ(Gauge(send_metrics, "connection_delta_compression_egress_total_diffs_sent"), 1u);
    // The ten bytes of the field's own encoding less the three of the diff make 7. The map entry
    // around the diff is not counted, and the receiver arrives at the same figure below.
    EXPECT_EQ(Gauge(send_metrics, "connection_delta_compression_egress_bandwidth_saved_bytes"), 7u);

    auto received = Parse(wire);
    ASSERT_TRUE(receive.ProcessUpdate(*received).ok());
    EXPECT_EQ(ToBytes(received->entity_component_update()), b);
    EXPECT_EQ(received->field_diffs_size(), 0u);
    EXPECT_EQ(Gauge(receive_metrics, "connection_delta_compression_ingress_bandwidth_saved_bytes"),
              7u);
  }
}

// One field diffed, one abandoned, fields to clear and an event beside:
// protoc shows the abandoned field alone in entity_state and the kept
// diff in field_diffs.
TEST(DiffCache, MixedUpdateDecodesWithProtocToTheDescribedFields) {
  InternalMetrics metrics;
  DiffedUpdateSendCache send(metrics);
  ASSERT_TRUE(send.SetupAndEnable(Settings(ComponentDiffFormat::binary_v1)).ok());
  const Bytes stable = Hex("61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70");
  auto first = MakeUpdate(9, kComponent, Encode({{{1, stable}, {2, Hex("41")}}}));
  ASSERT_TRUE(send.ProcessUpdate(*first).ok());
  // Field 2 goes from 12 01 41 to 12 03 5a 5a 5a. Just the tag byte is common, so a diff would
  // take three bytes of numbers and four new ones, 7 against 5 for the whole field, and is
  // abandoned.
  UpdateParts parts{{{1, stable}, {2, Hex("5a 5a 5a")}}, {3}, Hex("45"), std::nullopt};
  auto second = MakeUpdate(9, kComponent, Encode(parts));
  ASSERT_TRUE(send.ProcessUpdate(*second).ok());
  // The diff of field 1 begins with \022, which is 18: the sixteen bytes of the value plus its tag
  // and length. The id to clear and the event stay in the inner update next to field 2.
  EXPECT_EQ(RunWithInput("protoc --decode_raw", Wire(*second)),
            "1: 9\n2: 54\n3 {\n  1: 3\n  2 {\n    54 {\n      2: \"ZZZ\"\n    }\n  }\n"
            "  3 {\n    54 {\n      1: \"E\"\n    }\n  }\n}\n"
            "4 {\n  1: 1\n  2: \"\\022\\000\\000\"\n}\n");
}

// Random edits, appends, shifts and swaps of several fields over several
// entities and components, through a send cache and a receive cache back to
// back: the receiver restores exactly the bytes the sender was given.
TEST(DiffCache, BackToBackCachesRestoreEveryUpdateExactly) {
  for (ComponentDiffFormat format : kFormats) {
    SCOPED_TRACE(static_cast<int>(format));
    // A fixed seed for each format makes a failure repeatable; the step number in the messages
    // then leads to the same update.
    std::mt19937 random(static_cast<unsigned>(format) * 7919u);
    InternalMetrics metrics;
    DeltaEncodingCaches worker(metrics);   // sends
    DeltaEncodingCaches runtime(metrics);  // receives
    ASSERT_TRUE(worker.SetupAndEnable(Settings(format)).ok());
    ASSERT_TRUE(runtime.SetupAndEnable(Settings(format)).ok());
    // The last value of each entity and field, from which the next edit starts. A purge does not
    // reset it, so the first update after a purge is an edited old value that neither cache knows
    // any more.
    std::map<std::pair<std::int64_t, std::uint32_t>, Bytes> values;
    std::size_t diffs = 0;
    for (int step = 0; step < 400; ++step) {
      const std::int64_t entity = 1 + static_cast<std::int64_t>(random() % 3);
      if (random() % 50 == 0) {  // the runtime removes the entity
        // Both ends purge between the same two updates. With the caches at different points, a
        // later diff would be applied to other bytes than it was made from.
        worker.PurgeEntity(entity);
        runtime.PurgeEntity(entity);
      }
      UpdateParts parts;
      for (std::uint32_t id = 1; id <= 4; ++id) {
        // A skipped field keeps its older bytes in both caches, so its next diff is made against
        // the value last sent, which may be many steps back.
        if (random() % 4 == 0) continue;  // field unchanged: not sent
        Bytes& value = values[{entity, id}];
        switch (random() % 5) {
          case 0:  // fresh random bytes
            value.assign(random() % 300, 0);
            // Lengths run from 0 to 299, so empty values occur, as do lengths that need a two-byte
            // length prefix, from 128 up.
            for (auto& b : value) b = static_cast<std::uint8_t>(random());
            break;
          case 1:  // append
            for (int i = random() % 40; i > 0; --i)
              value.push_back(static_cast<std::uint8_t>(random()));
            break;
          case 2:  // shift: drop a prefix
            // The min keeps the erased range inside a value shorter than the drawn prefix.
            value.erase(value.begin(),
                        value.begin() + std::min<std::size_t>(value.size(), random() % 8));
            break;
          case 3:  // swap halves
            // On an empty value all three iterators are equal and the rotation does nothing.
            std::rotate(value.begin(), value.begin() + value.size() / 2, value.end());
            break;
          default:  // point edits
            // Zero edits are possible and send an equal value again; an empty value is left alone,
            // as the index is taken modulo its size.
            for (int i = random() % 4; i > 0 && !value.empty(); --i)
              value[random() % value.size()] ^= 0x5a;
        }
        parts.fields.emplace_back(id, value);
      }
      if (random() % 5 == 0) parts.clears.push_back(5);
      if (random() % 7 == 0) parts.event = Hex("01 02");
      if (random() % 6 == 0) parts.other_component = Hex("33");
      const Bytes b = Encode(parts);
      auto update = MakeUpdate(entity, kComponent, b);
      ASSERT_TRUE(worker.send.ProcessUpdate(*update).ok());
      diffs += update->field_diffs_size();
      auto received = Parse(Wire(*update));
      ASSERT_TRUE(runtime.receive.ProcessUpdate(*received).ok()) << "step " << step;
      // The comparison is byte for byte, so the order of restored and whole fields counts too, as
      // do the clears, the event and the other component beside them.
      ASSERT_EQ(ToBytes(received->entity_component_update()), b) << "step " << step;
      ASSERT_EQ(received->field_diffs_size(), 0u);
    }
    // Without this the test would also pass with a sender that never made a diff, since whole
    // fields come back unchanged by themselves.
    EXPECT_GT(diffs, 50u);
  }
}

// The peer forgets an entity's fields when the runtime removes it; a send
// cache that keeps them sends diffs against bytes the peer no longer has.
TEST(DiffCache, PurgingOnlyTheReceiverBreaksDiffsPurgingBothDoesNot) {
  // Runs the same two updates twice; the one difference is whether the sender forgets entity 5
  // along with the receiver.
  for (bool purge_sender : {false, true}) {
    InternalMetrics metrics;
    DeltaEncodingCaches worker(metrics);
    DeltaEncodingCaches runtime(metrics);
    ASSERT_TRUE(worker.SetupAndEnable(Settings(ComponentDiffFormat::binary_v1)).ok());
    ASSERT_TRUE(runtime.SetupAndEnable(Settings(ComponentDiffFormat::binary_v1)).ok());
    const Bytes b = Encode({{{1, Hex("61 62 63 64 65 66 67 68 69 6a")}}});
    auto first = MakeUpdate(5, kComponent, b);
    ASSERT_TRUE(worker.send.ProcessUpdate(*first).ok());
    ASSERT_TRUE(runtime.receive.ProcessUpdate(*first).ok());

    runtime.PurgeEntity(5);
    if (purge_sender) worker.PurgeEntity(5);
    EXPECT_EQ(worker.send.cached_entity_count(), purge_sender ? 0u : 1u);

    auto second = MakeUpdate(5, kComponent, b);
    ASSERT_TRUE(worker.send.ProcessUpdate(*second).ok());
    // The message goes straight from one cache to the other. When the sender kept its entry, it
    // holds a diff that copies old bytes, and the receiver has none left to copy. When both
    // purged, the field travels whole and needs no old bytes.
    Result<> received = runtime.receive.ProcessUpdate(*second);
    if (purge_sender) {
      ASSERT_TRUE(received.ok()) << received.message();
      EXPECT_EQ(ToBytes(second->entity_component_update()), b);
    } else {
      ASSERT_TRUE(received.has_error());
      EXPECT_EQ(std::string(received.message()).rfind("Diff validation failed: ", 0), 0u)
          << received.message();
    }
  }
}

// In the update bytes, 12 and a length open the entity state, b2 03 and a length the object of
// component 54. So 12 05 b2 03 promises five bytes and has two, 12 03 b2 03 05 promises a
// five-byte component and has none of it, and 12 05 b2 03 02 0a 05 ends after the length of field
// 1.
struct RefusedCase {
  const char* name;
  const char* entity_component_update;  // hex
  // The first number of a diff is the count of old bytes to copy. Of the 12 cached bytes, 0c 00 00
  // copies all and 40 00 00 asks for 64. With 0b 00 00 eleven come over, so the length byte says
  // ten and nine follow. The diff starting 00 01 01 12 puts 12, the tag of field 2, in front of
  // what it copies.
  const char* diff;                     // hex, of field 1; "" for none
  // Compared as a prefix, so a message may go on with details of the failure.
  const char* message_prefix;
};

// Cached before each case: field 1 "0a 0a" + "abcdefghij" (12 bytes) and
// field 3 "1a 08" + "12345678" (10 bytes).
const RefusedCase kRefused[] = {
    {"truncated update", "12 05 b2 03", "", "Diff cache could not parse entity_component_update"},
    {"truncated entity state", "12 03 b2 03 05", "",
     "Diff cache could not parse the entity state of component 54"},
    {"truncated component fields", "12 05 b2 03 02 0a 05", "",
     "Diff cache could not parse the entity state of component 54"},
    {"field both whole and diffed", "12 05 b2 03 02 08 05", "0c 00 00",
     "Field ID 1 is present in field_diffs and entity_component_update."},
    {"diff copies past the old value", "12 05 b2 03 02 20 05", "40 00 00",
     "Diff validation failed: "},
    {"diff restores another field", "", "00 01 01 12 0b 00 00",
     "Diff for field ID 1 of component ID 54 does not restore that field."},
    {"diff restores broken bytes", "", "0b 00 00",
     "Diff for field ID 1 of component ID 54 does not restore that field."},
};

// Every refusal leaves both caches as they were: nothing of a partial
// update is cached.
TEST(DiffCache, RefusedUpdatesCacheNothing) {
  const Bytes letters = Hex("61 62 63 64 65 66 67 68 69 6a");
  const Bytes digits = Hex("31 32 33 34 35 36 37 38");
  for (const RefusedCase& c : kRefused) {
    SCOPED_TRACE(c.name);
    InternalMetrics metrics;
    DiffedUpdateSendCache send(metrics);
    DiffedUpdateReceiveCache receive(metrics);
    ASSERT_TRUE(send.SetupAndEnable(Settings(ComponentDiffFormat::heuristic_v1)).ok());
    ASSERT_TRUE(receive.SetupAndEnable(Settings(ComponentDiffFormat::heuristic_v1)).ok());
    std::optional<qsl::vector<std::uint8_t>> out;
    // Fills the receive cache for entity 3 with two whole fields. No diffs were applied, so out
    // stays unset although the fields are now cached.
    ASSERT_TRUE(
        receive.ProcessUpdate(Encode({{{1, letters}, {3, digits}}}), {}, 3, kComponent, out).ok());
    EXPECT_FALSE(out.has_value());

    const Bytes bytes = Hex(c.entity_component_update);
    const Bytes diff = Hex(c.diff);
    // Holds spans into diff and valid, so both must live until ProcessUpdate has returned.
    FieldDiffSpans diffs;
    if (!diff.empty()) diffs.emplace(1, std::span<const std::uint8_t>(diff));
    // A valid diff of field 3 ("...78" becomes "...79") travels beside, and
    // must not be cached either.
    const Bytes valid = Hex("09 01 01 39");
    if (!diff.empty()) diffs.emplace(3, std::span<const std::uint8_t>(valid));
    Result<> result = receive.ProcessUpdate(bytes, diffs, 3, kComponent, out);
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(std::string(result.message()).rfind(c.message_prefix, 0), 0u) << result.message();
    EXPECT_FALSE(out.has_value());

    // Copying all of each field's old bytes restores what was cached first.
    const struct {
      std::uint32_t id;
      const char* copy_all;
      Bytes value;
    } kept[] = {{1, "0c 00 00", letters}, {3, "0a 00 00", digits}};
    // Reads the cache through its public entry point, with an empty update and one diff per field.
    // Had the valid diff of field 3 been stored, copying all ten bytes would give a value ending
    // in 39 rather than 38.
    for (const auto& field : kept) {
      const Bytes copy = Hex(field.copy_all);
      FieldDiffSpans again{{field.id, std::span<const std::uint8_t>(copy)}};
      Result<> restored = receive.ProcessUpdate({}, again, 3, kComponent, out);
      ASSERT_TRUE(restored.ok()) << restored.message();
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(ToBytes(ByteSpan(out->data(), out->size())), Encode({{{field.id, field.value}}}));
    }
    // Field 4, whole in a refused update, was never cached.
    const Bytes copy_one = Hex("01 00 00");
    FieldDiffSpans field_four{{4, std::span<const std::uint8_t>(copy_one)}};
    EXPECT_TRUE(receive.ProcessUpdate({}, field_four, 3, kComponent, out).has_error());

    // Cases with a diff are left out because their update bytes parse; what is wrong there shows
    // up when the diffs are applied, which the sender does not do.
    if (diff.empty()) {  // the sender refuses the same bytes
      std::optional<FieldDiffBytes> sent_diffs;
      EXPECT_TRUE(send.ProcessUpdate(bytes, 3, kComponent, out, sent_diffs).has_error());
      // The sender has stored nothing before this call, so the count would also reveal an entry
      // created for the entity with no fields in it.
      EXPECT_EQ(send.cached_entity_count(), 0u);
    }
  }
}

TEST(DiffCache, UnknownFormatFailsAtTheDiffEntryPoint) {
  InternalMetrics metrics;
  DiffedUpdateSendCache send(metrics);
  // Set-up refuses the value 0 alone, so 9 is accepted and counts as a format that requires
  // processing. The error appears once a field is to be diffed, and the update is still without
  // diffs afterwards.
  ASSERT_TRUE(send.SetupAndEnable(Settings(static_cast<ComponentDiffFormat>(9))).ok());
  auto update = MakeUpdate(1, kComponent, Encode({{{1, Hex("01")}}}));
  Result<> result = send.ProcessUpdate(*update);
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.message(), "Unrecognized diff format.");
  EXPECT_EQ(update->field_diffs_size(), 0u);
}

TEST(DiffCache, EntitiesAndComponentsNeverShareEntries) {
  InternalMetrics metrics;
  DiffedUpdateSendCache send(metrics);
  ASSERT_TRUE(send.SetupAndEnable(Settings(ComponentDiffFormat::queue_v1)).ok());
  const Bytes b = Encode({{{1, Hex("61 62 63 64 65 66 67 68 69 6a")}}});
  auto first = MakeUpdate(1, kComponent, b);
  ASSERT_TRUE(send.ProcessUpdate(*first).ok());
  auto other_entity = MakeUpdate(2, kComponent, b);
  ASSERT_TRUE(send.ProcessUpdate(*other_entity).ok());
  // The field's bytes equal those sent for entity 1. A shared entry would have turned them into a
  // three-byte diff.
  EXPECT_EQ(other_entity->field_diffs_size(), 0u);
  // Same field bytes under another component id: a cache entry of its own.
  UpdateParts parts{{{1, Hex("61 62 63 64 65 66 67 68 69 6a")}}};
  parts.component = 55;
  auto other_component = MakeUpdate(1, 55, Encode(parts));
  ASSERT_TRUE(send.ProcessUpdate(*other_component).ok());
  EXPECT_EQ(other_component->field_diffs_size(), 0u);
  auto again = MakeUpdate(1, kComponent, b);
  ASSERT_TRUE(send.ProcessUpdate(*again).ok());
  // The counterpart of the checks above: the entry of entity 1 and component 54 exists and
  // outlived the two other updates, so the same bytes now travel as a diff.
  EXPECT_EQ(again->field_diffs_size(), 1u);
}

// A field of some hundred KB sent again and again with small changes: the
// send cache's diffs reuse the arrays of the one before (no large block
// from the allocator after the first diff, only their first page faults),
// restore every value, and the arrays go back with the cache.
TEST(DiffCache, SendCacheKeepsItsDiffArraysForTheNextUpdate) {
  for (ComponentDiffFormat format :
       {ComponentDiffFormat::heuristic_v1, ComponentDiffFormat::queue_v1}) {
    SCOPED_TRACE(static_cast<int>(format));
    testing_support::CountingAllocator counting;
    // Blocks above this size are counted. The buffers made anew in each step for values and
    // messages must stay at or below it, or the count would rise without any new diff array.
    constexpr std::size_t kLarge = 256 * 1024;
    const std::int64_t outstanding = counting.outstanding_bytes();
    {
      // The inner scope destroys the caches, the metrics and the test values before the
      // outstanding bytes are compared with the figure taken above.
      InternalMetrics metrics;
      DeltaEncodingCaches worker(metrics);
      DeltaEncodingCaches runtime(metrics);
      ASSERT_TRUE(worker.SetupAndEnable(Settings(format)).ok());
      ASSERT_TRUE(runtime.SetupAndEnable(Settings(format)).ok());
      // The value goes back and forth between two versions.
      const auto [first, second] = diff::testing::JsonText(21).Pair(150000, 700);
      counting.CountAllocationsAbove(kLarge);
      std::int64_t after_first_diff = -1;
      for (int step = 0; step < 4; ++step) {
        const Bytes bytes = Encode({{{1, step % 2 == 0 ? first : second}}});
        auto update = MakeUpdate(3, kComponent, bytes);
        ASSERT_TRUE(worker.send.ProcessUpdate(*update).ok());
        // Step 0 has no old value to diff against, so step 1 is the first to need arrays of full
        // size. The count taken here is the baseline for steps 2 and 3.
        if (step == 1) after_first_diff = counting.large_allocations();
        if (step > 1) {
          // The receiver's work of the step before falls after the last reading, so this also
          // fails if restoring a value takes a large block.
          EXPECT_EQ(counting.large_allocations(), after_first_diff)
              << "step " << step << " took fresh diff arrays";
        }
        auto received = Parse(Wire(*update));
        // From step 1 on heuristic_v1 must find a diff worth sending. For queue_v1 the test leaves
        // that open and checks just the restored value and the memory.
        if (step > 0 && format == ComponentDiffFormat::heuristic_v1) {
          EXPECT_EQ(received->field_diffs_as_map().size(), 1u);
        }
        ASSERT_TRUE(runtime.receive.ProcessUpdate(*received).ok());
        EXPECT_EQ(ToBytes(received->entity_component_update()), bytes);
      }
      // Arrays are still held after the last diff, and within the holder's bound. The check after
      // the scope then shows that they were given back.
      EXPECT_GT(worker.send.scratch().kept_bytes(), 0u);
      EXPECT_LE(worker.send.scratch().kept_bytes(), worker.send.scratch().bound());
    }
    // Small blocks made once for the process (metric names) may stay.
    EXPECT_LT(counting.outstanding_bytes() - outstanding, 4096);
  }
}

}  // namespace
}  // namespace quendalith::shunt::protocol
