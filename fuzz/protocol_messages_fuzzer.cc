// Hostile bytes parsed as worker protocol messages: every reader and the
// JSON rendering of logs must cope, whatever the nesting or encoding.
#include <cstddef>
#include <cstdint>

#include "protocol/gen/component.pbio.h"
#include "protocol/gen/entity_state.pbio.h"
#include "protocol/gen/interest.pbio.h"

namespace {

// Parses an input as one of four protocol messages picked by its first byte. Three go through
// Exercise, which stops at a failed merge and otherwise renders, lists unknown fields and
// serialises. The component update is handled in the switch itself, where its field diffs are also
// read as a map.
template <typename M>
void Exercise(const std::uint8_t* data, std::size_t size) {
  quendalith::pbio::lib::PbioRoot<M> root;
  if (root->MergeFrom(quendalith::pbio::lib::ByteSpan(data, size)).has_error()) return;
  (void)root->DebugString();
  (void)root->UnknownFieldIds();
  (void)root->Serialize();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  namespace protocol = ::pbio_temporary::quendalith::protocol;
  namespace schema = ::pbio_temporary::schema::quendalith;
  const std::uint8_t selector = data[0] % 4;
  // Pointer and size move together past the selector, which must be read first; a one-byte input
  // leaves an empty message body.
  ++data;
  --size;
  switch (selector) {
    case 0: {
      quendalith::pbio::lib::PbioRoot<protocol::OpaqueComponentUpdate> root;
      if (root->MergeFrom(quendalith::pbio::lib::ByteSpan(data, size)).ok()) {
        (void)root->field_diffs_as_map();
        (void)root->DebugString();
      }
      break;
    }
    case 1:
      Exercise<protocol::ComponentInterest>(data, size);
      break;
    case 2:
      Exercise<schema::EntityState>(data, size);
      break;
    default:
      Exercise<schema::EntityComponentUpdate>(data, size);
      break;
  }
  return 0;
}
