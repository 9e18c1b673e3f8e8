/*
 * Checks the byte-level validate and apply functions against hand-written hex diffs, then the
 * overloads that take a ComponentDiffFormat. A table row goes through validation first; a row that
 * should fail stops there, and a valid one gets a buffer of exactly the validated length before
 * ApplyDiff runs, the order a receiver has to follow. Error texts are compared in full, so
 * rewording a message means editing the expectation here.
 */
#include "shunt/negotiation/diff_apply.h"

#include <gtest/gtest.h>

#include "shunt/negotiation/component_diff.h"
#include "shunt/negotiation/testing/diff.h"

namespace quendalith::diff {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::Size;

struct ValidateCase {
  const char* name;
  const char* old_hex;
  const char* diff_hex;
  // Empty: valid with `size`.
  const char* error;
  // Read only for valid rows; the loop moves on from a row with an error text before comparing it.
  std::uint32_t size;
  const char* result_hex;
};

TEST(DiffApply, ValidatesAndAppliesEveryCase) {
  // In the last row 01 01 01 41 copies 61, passes over 62 and inserts 41, then 02 00 00 copies 63
  // 64, which gives the four bytes 61 41 63 64.
  const ValidateCase cases[] = {
      {"empty diff", "61 62", "", "", 0, ""},
      {"zero record", "61", "00 00 00", "", 0, ""},
      {"copy skip insert, tail dropped", "61 62 63 64 65 66", "02 01 02 58 59 01 00 00", "", 5,
       "61 62 58 59 64"},
      {"non-shortest varint", "61", "80 00 00 01 41", "", 1, "41"},
      {"largest varint accepted as copy", "", "ff ff ff ff 0f", "Bad diff: attempt to copy beyond end of input.", 0, ""},
      {"fifth byte too large", "", "ff ff ff ff 10 00 00",
       "Bad diff: truncated or corrupt varint for bytes to copy.", 0, ""},
      {"five continuation bytes", "", "80 80 80 80 80 00",
       "Bad diff: truncated or corrupt varint for bytes to copy.", 0, ""},
      {"truncated copy varint", "61", "80", "Bad diff: truncated or corrupt varint for bytes to copy.", 0, ""},
      {"ends after copy", "61 62", "01", "Bad diff: truncated or corrupt varint for bytes to skip.", 0, ""},
      {"ends after skip", "61 62", "01 00", "Bad diff: truncated or corrupt varint for bytes to insert.", 0, ""},
      {"skip beyond old", "61 62 63", "02 02 00", "Bad diff: attempt to skip beyond end of input.", 0, ""},
      {"copy beyond old", "61 62 63", "04 00 00", "Bad diff: attempt to copy beyond end of input.", 0, ""},
      {"insert one past end", "", "00 00 02 41", "Bad diff: attempt to read beyond end of diff.", 0, ""},
      {"second record corrupt", "61 62", "01 00 00 01 00", "Bad diff: truncated or corrupt varint for bytes to insert.", 0, ""},
      {"two records", "61 62 63 64", "01 01 01 41 02 00 00", "", 4, "61 41 63 64"},
  };
  for (const ValidateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes old = Hex(c.old_hex), diff = Hex(c.diff_hex);
    Result<std::uint32_t> size = ValidateDiffAndComputeSize(old.data(), Size(old), diff.data(), Size(diff));
    // A failed validation yields no length, so these rows must not reach the allocation and
    // ApplyDiff below.
    if (*c.error != '\0') {
      ASSERT_FALSE(size.ok());
      EXPECT_EQ(size.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(size.ok()) << size.error().message;
    EXPECT_EQ(*size, c.size);
    Bytes out(*size);
    ApplyDiff(old.data(), Size(old), diff.data(), Size(diff), out.data());
    EXPECT_EQ(out, Hex(c.result_hex));
  }
}

TEST(DiffApply, RefusesLengthsThatCouldOverflow) {
  const std::uint8_t diff[2] = {0, 0};
  // 0xFFFFFFFF + 1 is 2^32, which no longer fits 32 bits, so the lengths alone decide the refusal.
  Result<std::uint32_t> r = ValidateDiffAndComputeSize(nullptr, 0xFFFFFFFFu, diff, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Abandoned due to potential overflow");
  // A sum of exactly 2^32 - 1 is examined normally (and fails on content).
  r = ValidateDiffAndComputeSize(nullptr, 0xFFFFFFFEu, diff, 1);
  ASSERT_FALSE(r.ok());
  // The single byte 00 is a complete copy count of 0, so the skip count is the first varint found
  // missing.
  EXPECT_EQ(r.error().message, "Bad diff: truncated or corrupt varint for bytes to skip.");
}

TEST(DiffApply, EveryEntryPointRefusesUnknownFormats) {
  using shunt::ComponentDiffFormat;
  std::uint8_t byte = 0;
  // none is refused here as well: a caller has to handle it beforehand, as the caches do by
  // returning early.
  for (auto format : {ComponentDiffFormat::unrecognised, ComponentDiffFormat::none,
                      static_cast<ComponentDiffFormat>(5)}) {
    SCOPED_TRACE(static_cast<int>(format));
    EXPECT_EQ(ValidateDiffAndComputeSize(format, &byte, 1, &byte, 0).error().message,
              "Unrecognized diff format.");
    EXPECT_EQ(ApplyDiff(format, &byte, 1, &byte, 0, &byte).error().message,
              "Unrecognized diff format.");
    EXPECT_EQ(RecommendOutputSize(format, 1, 1, 5.0).error().message, "Unrecognized diff format.");
    EXPECT_EQ(ComputeDiff(format, &byte, 1, &byte, 1, &byte, 1).error().message,
              "Unrecognized diff format.");
  }
  // A wire value of 5 turns into unrecognised, which the caches' SetupAndEnable then rejects.
  EXPECT_EQ(shunt::ComponentDiffFormatFromProto(
                static_cast<pbio_temporary::quendalith::platform::runtime::ComponentDiff_Format>(5)),
            ComponentDiffFormat::unrecognised);
}

}  // namespace
}  // namespace quendalith::diff
