// Hostile bytes as a server's negotiation answer: the client's decoder and
// the log rendering of whatever it returns must cope.
#include <cstddef>
#include <cstdint>
#include <span>

#include "shunt/negotiation/negotiation_client.h"
#include "shunt/negotiation/settings_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace connection = ::quendalith::shunt::connection;
  auto response = connection::DecodeNegotiationResponse(std::span<const std::uint8_t>(data, size));
  (void)connection::NegotiationResponseToString(response);
  if (response.ok()) {
    // A decoded answer is usable: one protocol, levels and windows in range.
    if (!connection::CheckUsableSettings(response->determined_settings).ok()) __builtin_trap();
    (void)connection::ProtocolSettingsToString(response->determined_settings);
  }
  return 0;
}
