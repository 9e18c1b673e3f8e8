/*
 * Checks what FrameSampler keeps and the order in which it returns samples and sizes, and also the
 * id sequence of NextDictionaryId. Frames are filled with one letter each, so the joined text
 * shows which frames survived and where they ended up. The sampler's seeds are fixed, and exact
 * contents are compared only for frames that are kept without a random draw.
 */
#include "shunt/protocols/frame_sampler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shunt/protocols/dictionary_scheduler.h"

namespace quendalith::shunt {
namespace {

std::vector<std::uint8_t> Frame(std::size_t n, char fill) { return std::vector<std::uint8_t>(n, static_cast<std::uint8_t>(fill)); }

std::string Text(std::span<const std::uint8_t> s) { return std::string(s.begin(), s.end()); }

TEST(FrameSampler, EmptySamplerGivesNothingAndStopsAccepting) {
  FrameSampler sampler(0, 0, 0, 1);
  auto data = sampler.GetTrainingData();
  EXPECT_TRUE(data.samples.empty());
  EXPECT_TRUE(data.sample_sizes.empty());
  EXPECT_FALSE(sampler.accepting());
  EXPECT_EQ(sampler.SamplesSeen(), 0u);
  sampler.Reset();
  EXPECT_TRUE(sampler.accepting());
}

TEST(FrameSampler, JoinsTheRingsRunsNewerFirst) {
  struct Case {
    const char* name;
    std::size_t buffer;
    std::vector<std::pair<std::size_t, char>> frames;
    std::string samples;
    std::vector<std::uint64_t> sizes;
  };
  const std::vector<Case> cases = {
      {"one run", 100, {{10, 'a'}, {20, 'b'}, {30, 'c'}},
       std::string(10, 'a') + std::string(20, 'b') + std::string(30, 'c'), {10, 20, 30}},
      {"equal runs", 100, {{40, 'a'}, {40, 'b'}, {40, 'c'}}, std::string(40, 'c') + std::string(40, 'b'), {40, 40}},
      {"older run longer", 100, {{30, 'a'}, {30, 'b'}, {30, 'c'}, {20, 'd'}},
       std::string(20, 'd') + std::string(30, 'b') + std::string(30, 'c'), {20, 30, 30}},
      {"newer run longer", 100, {{60, 'a'}, {30, 'b'}, {50, 'c'}}, std::string(50, 'c') + std::string(30, 'b'), {50, 30}},
      {"too large is skipped", 50, {{20, 'a'}, {60, 'b'}, {20, 'c'}}, std::string(20, 'a') + std::string(20, 'c'), {20, 20}},
  };
  for (const Case& c : cases) {
    // 100 required samples put these few frames below the random stage and the record cap, so only
    // the ring's size decides what is dropped. A frame too large for the ring still counts as
    // seen.
    FrameSampler sampler(c.buffer, 100, 0, 7);
    for (const auto& [n, fill] : c.frames) sampler.OfferFrame(Frame(n, fill));
    EXPECT_EQ(sampler.SamplesSeen(), c.frames.size()) << c.name;
    auto data = sampler.GetTrainingData();
    EXPECT_EQ(Text(data.samples), c.samples) << c.name;
    EXPECT_EQ(std::vector<std::uint64_t>(data.sample_sizes.begin(), data.sample_sizes.end()), c.sizes) << c.name;
    // Not accepting until the reset that follows a training.
    sampler.OfferFrame(Frame(5, 'z'));
    EXPECT_EQ(sampler.record_count(), 0u) << c.name;
    sampler.Reset();
    EXPECT_EQ(sampler.SamplesSeen(), 0u) << c.name;
  }
}

TEST(FrameSampler, BoundsRecordsAndFrameSizes) {
  FrameSampler sampler(1000, 2, 4, 3);
  for (int i = 0; i < 5; ++i) sampler.OfferFrame(Frame(9, static_cast<char>('a' + i)));
  // samples_required 2: the ring keeps at most 10 records; frames cut to 4.
  EXPECT_LE(sampler.record_count(), 10u);
  auto data = sampler.GetTrainingData();
  for (auto size : data.sample_sizes) EXPECT_EQ(size, 4u);
  // The first two frames are kept without a draw, and 5 records of 4 bytes come nowhere near
  // either bound, so both remain at the front.
  EXPECT_EQ(Text(data.samples).substr(0, 8), "aaaabbbb");

  FrameSampler many(100000, 10, 0, 3);
  for (int i = 0; i < 1000; ++i) many.OfferFrame(Frame(3, 'x'));
  EXPECT_EQ(many.SamplesSeen(), 1000u);
  EXPECT_LE(many.record_count(), 50u);
  // The first ten frames are always kept, and 3000 bytes cannot wrap this ring, so records leave
  // only once the cap of 50 is reached.
  EXPECT_GE(many.record_count(), 10u);
}

TEST(DictionaryTraining, IdsRunFromTwoTo255AndWrap) {
  std::uint32_t id = 0;
  std::vector<std::uint32_t> ids;
  // Each id feeds the next call. 2 to 255 are 254 values, so index 253 holds the last and index
  // 254 the first again.
  for (int i = 0; i < 255; ++i) ids.push_back(id = NextDictionaryId(id));
  EXPECT_EQ(ids[0], 2u);
  EXPECT_EQ(ids[253], 255u);
  EXPECT_EQ(ids[254], 2u);
}

}  // namespace
}  // namespace quendalith::shunt
