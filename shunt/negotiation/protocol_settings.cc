/*
 * Builds the capabilities this library announces for itself, as a fresh value on each call that
 * the caller may then change.
 */
#include "shunt/negotiation/protocol_settings.h"

#include <iterator>

namespace quendalith::shunt::connection {

InternalSettings InternalSettings::ShuntBinaryInternalSettings() {
  InternalSettings settings;
  // Copies the list, so editing the result leaves the shared constant alone.
  settings.supported_diff_formats.assign(std::begin(kSupportedDiffFormats),
                                         std::end(kSupportedDiffFormats));
  settings.kcp_version = ProtocolSettings_Kcp::Version::V2;
  settings.compression_version = CompressionVersion::V1;
  settings.max_message_size_bytes = 4294967295u;
  return settings;
}

}  // namespace quendalith::shunt::connection
