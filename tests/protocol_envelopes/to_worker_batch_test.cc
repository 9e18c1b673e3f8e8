// A batch of 100 component updates in one ToWorker, between the library and
// libprotobuf's generated classes of the same .proto files: what one side
// writes, the other reads field for field, and the library's re-serialised
// bytes decode to the message libprotobuf started from.
#include <cstdint>
#include <string>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "protocol/gen/to_worker.pbio.h"
#include "schema_object/pbio_proto_base.h"
#include "to_worker.pb.h"

namespace {

namespace ours = ::pbio_temporary::quendalith::protocol;
namespace google_pb = ::quendalith::protocol;
using ::google::protobuf::util::MessageDifferencer;
using ::quendalith::pbio::lib::ByteSpan;
using ::quendalith::pbio::lib::PbioRoot;

// The values in the batch come from the loop index, 0 to 99, so this count also sets how far the
// ids, epochs and map keys reach.
constexpr int kUpdates = 100;

// Copies the span into a std::string, so that gtest can compare it with libprotobuf's bytes fields
// and print both sides on a mismatch.
std::string View(ByteSpan bytes) { return std::string(bytes.begin(), bytes.end()); }

// The update payload of entry i: varied lengths, including empty.
std::string Payload(int i) { return std::string(static_cast<std::size_t>(i % 9), static_cast<char>('a' + i % 26)); }

// Builds the reference message from the index alone, so both tests compare against identical
// content. Entity ids start negative and cross zero: i = 27 gives -1 and i = 28 gives 36.
google_pb::ToWorker GoogleBatch() {
  google_pb::ToWorker batch;
  for (int i = 0; i < kUpdates; ++i) {
    auto* update = batch.mutable_op_codes()->add_code()->mutable_component_update();
    update->set_entity_id(-1000 + i * 37);
    // The product is computed as int before the cast: i = 99 gives 99000351. An index above 2147
    // would overflow, which limits how far kUpdates can grow.
    update->set_component_id(static_cast<std::uint32_t>(54 + i * 1000003));
    update->set_entity_component_update(Payload(i));
    // Only every third entry has a map entry, so absent maps are covered too. For i = 3 the key is
    // 3 and the value "eeee"; i + 1 is never a multiple of 9 here, so these values are never
    // empty.
    if (i % 3 == 0) (*update->mutable_field_diffs())[static_cast<std::uint32_t>(i)] = Payload(i + 1);
    // The cast comes before the shift because shifting a 32-bit int by 40 is undefined. From i = 1
    // on, the epoch needs more than 32 bits.
    update->set_authority_epoch(static_cast<std::uint64_t>(i) << 40);
  }
  return batch;
}

// Checks every field of every update the library reads against libprotobuf's.
void ExpectSameUpdates(const ours::ToWorker& read, const google_pb::ToWorker& want) {
  // A failing ASSERT returns from this function only; the calling test goes on to its next step.
  ASSERT_TRUE(read.has_op_codes());
  auto codes = read.op_codes()->code();
  // The sizes must match before the loop, which indexes the library's list with libprotobuf's
  // count.
  ASSERT_EQ(static_cast<int>(codes.size()), want.op_codes().code_size());
  for (int i = 0; i < want.op_codes().code_size(); ++i) {
    SCOPED_TRACE(i);
    const auto& expected = want.op_codes().code(i).component_update();
    auto update = codes[static_cast<std::size_t>(i)].component_update();
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->entity_id(), expected.entity_id());
    EXPECT_EQ(update->component_id(), expected.component_id());
    EXPECT_EQ(update->has_entity_component_update(), expected.has_entity_component_update());
    EXPECT_EQ(View(update->entity_component_update()), expected.entity_component_update());
    EXPECT_EQ(update->authority_epoch(), expected.authority_epoch());
    auto diffs = update->field_diffs_as_map();
    // Equal sizes together with every expected key being found rule out extra keys on the
    // library's side.
    ASSERT_EQ(diffs.size(), expected.field_diffs().size());
    for (const auto& [key, value] : expected.field_diffs()) {
      ASSERT_TRUE(diffs.contains(key));
      EXPECT_EQ(View(diffs.at(key)), value);
    }
  }
}

// Serialises the library's message and checks that libprotobuf decodes the
// bytes to `want`, with nothing left over as unknown fields.
void ExpectLibprotobufDecodesTo(const ours::ToWorker& message, const google_pb::ToWorker& want) {
  auto bytes = message.Serialize();
  ASSERT_TRUE(bytes.ok());
  google_pb::ToWorker decoded;
  ASSERT_TRUE(decoded.ParseFromArray(bytes.value().data(), static_cast<int>(bytes.value().size())));
  std::string difference;
  MessageDifferencer differencer;
  // Has to be set before Compare, which writes the differing field paths into the string for the
  // failure message.
  differencer.ReportDifferencesToString(&difference);
  EXPECT_TRUE(differencer.Compare(decoded, want)) << difference;
  EXPECT_TRUE(decoded.unknown_fields().empty());
}

TEST(ToWorkerBatch, LibraryReadsAndRewritesWhatLibprotobufWrote) {
  const google_pb::ToWorker want = GoogleBatch();
  const std::string wire = want.SerializeAsString();

  PbioRoot<ours::ToWorker> root;
  ours::ToWorker message = root.message();
  ASSERT_TRUE(message.MergeFrom(std::string_view(wire)).ok());
  ExpectSameUpdates(message, want);

  ExpectLibprotobufDecodesTo(message, want);
}

// The opposite direction: the message is built through the library's own setters, with
// libprotobuf's batch serving only as the source of values.
TEST(ToWorkerBatch, LibprotobufReadsWhatTheLibraryBuilt) {
  const google_pb::ToWorker want = GoogleBatch();
  PbioRoot<ours::ToWorker> root;
  auto batch = root->add_op_codes();
  for (const auto& code : want.op_codes().code()) {
    const auto& source = code.component_update();
    // Entries are appended in source order, since the differencer compares repeated fields
    // position by position.
    auto update = batch.append_code().add_component_update();
    update.set_entity_id(source.entity_id());
    update.set_component_id(source.component_id());
    update.set_entity_component_update(root->Copy(ByteSpan(
        reinterpret_cast<const std::uint8_t*>(source.entity_component_update().data()),
        source.entity_component_update().size())));
    for (const auto& [key, value] : source.field_diffs()) {
      update.field_diffs_append(
          key, root->Copy(ByteSpan(reinterpret_cast<const std::uint8_t*>(value.data()), value.size())));
    }
    update.set_authority_epoch(source.authority_epoch());
  }
  ExpectLibprotobufDecodesTo(*root, want);
}

}  // namespace
