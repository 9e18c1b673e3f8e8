// Decoding arbitrary text never crashes; whatever decodes re-encodes to a
// text that decodes to the same bytes, and encoding arbitrary bytes always
// decodes back.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundations/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = quendalith::Base64Decode(text);
  if (decoded.ok()) {
    auto again = quendalith::Base64Decode(quendalith::Base64Encode(decoded.value()));
    if (!again.ok() || again.value() != decoded.value()) std::abort();
  }
  auto encoded = quendalith::Base64Encode({data, size});
  auto back = quendalith::Base64Decode(encoded);
  if (!back.ok() || back.value().size() != size ||
      !std::equal(back.value().begin(), back.value().end(), data)) {
    std::abort();
  }
  return 0;
}
