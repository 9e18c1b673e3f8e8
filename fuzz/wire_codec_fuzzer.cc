// Parses arbitrary bytes with the wire codec's readers and checks that
// whatever parses serialises to a value that parses the same way again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "shunt/protocols/flow_control.h"
#include "shunt/protocols/wire_codec.h"

namespace {

using namespace quendalith::wire;

// Mixed puts fixed-width bits, varints, a tagged choice, a length-prefixed span and a repeated
// field into one message, so a single input runs through many of the codec's readers in turn. The
// entry point deserialises it, appends the result to an empty buffer and deserialises that.
enum class Kind : std::uint8_t { kNone, kByte, kVarint };

struct Mixed {
  UnalignedBits<3, std::uint8_t> head;
  VarintU<std::uint32_t> small;
  Oneof<UnalignedBits<2, Kind>, Empty, FixedInt<std::uint8_t>, VarintU<std::uint64_t>> choice;
  ReservedBits<1> pad;
  ByteSpan<VarintU<std::uint64_t>> span;
  Vector<Empty, ByteSpan<VarintU<std::uint64_t>>> rest;
  // The order of these calls, not that of the declarations, is the order in which a visitor meets
  // the fields.
  template <typename V>
  void take(V& v) {
    head.take(v);
    small.take(v);
    choice.take(v);
    pad.take(v);
    span.take(v);
    rest.take(v);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto mixed = deserialize<Mixed>(in);
  if (mixed.ok()) {
    quendalith::qsl::small_devector<std::uint8_t> out;
    if (!append(out, *mixed).ok()) std::abort();
    auto again = deserialize<Mixed>(out.span());
    // Decoded values are compared, since the round trip need not reproduce the input's bytes.
    if (!again.ok() || again->small.value != mixed->small.value ||
        again->rest.values.size() != mixed->rest.values.size() ||
        !(again->span == mixed->span)) {
      std::abort();
    }
  }
  (void)deserialize<quendalith::shunt::protocol::FlowControlHeader>(in);
  return 0;
}
