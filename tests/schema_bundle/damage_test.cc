// Damaged bundles: a bundle that libprotobuf refuses to parse against the
// bundle format must not load. (The loader may refuse more: its semantic
// checks see what a parser does not.)
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "schema/bundle.h"
#include "schema_bundle.pb.h"

namespace quendalith::schema {
namespace {

std::vector<std::uint8_t> Fixture(const char* name) {
  std::ifstream in(std::string(QW_BUNDLE_FIXTURES_BINARY) + "/" + name + ".bin", std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool PeerParses(const std::vector<std::uint8_t>& bytes) {
  quendalith::schema_bundle::SchemaBundle message;
  return message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

// Single-byte changes at seeded random places of a bundle that loads (two
// files, every field kind, field arrays, annotations): half of them a new
// wire type in the same byte (tags are where nested records break), half a
// new byte.
TEST(BundleDamage, EveryBundleTheProtobufParserRefusesIsRefused) {
  const google::protobuf::LogSilencer quiet;  // invalid UTF-8 is logged, not refused
  for (const char* name : {"valid_game"}) {
    const std::vector<std::uint8_t> good = Fixture(name);
    ASSERT_FALSE(good.empty());
    ASSERT_TRUE(PeerParses(good)) << name;
    ASSERT_TRUE(Bundle::LoadFromBuffer(good).ok()) << name;
    std::mt19937 random(20261216);
    int peer_refused = 0;
    for (int i = 0; i < 1200; ++i) {
      std::vector<std::uint8_t> bytes = good;
      const std::size_t at = random() % bytes.size();
      const auto before = bytes[at];
      bytes[at] = i % 2 == 0 ? static_cast<std::uint8_t>((before & ~7u) | (random() % 8))
                             : static_cast<std::uint8_t>(random());
      if (bytes[at] == before || PeerParses(bytes)) continue;
      ++peer_refused;
      auto loaded = Bundle::LoadFromBuffer(bytes);
      EXPECT_FALSE(loaded.ok()) << name << ": byte " << at << " from " << int{before} << " to "
                                << int{bytes[at]} << " loads, but libprotobuf refuses it";
    }
    // The seed reaches enough broken records to mean something.
    EXPECT_GT(peer_refused, 150) << name;
  }
}

}  // namespace
}  // namespace quendalith::schema
