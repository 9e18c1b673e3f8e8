// The lookup cursor is a cache: a randomized sequence of adds, removals,
// parses on read and reads of every interpretation must give, read by read,
// what the same read gives on a fresh copy whose cursor was never used.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "schema_object/pbio.h"
#include "schema_object/testing/pbio.h"

namespace pbio {
namespace {

using testing::ScopedRoot;

// The same read on a copy with a fresh cursor.
struct Fresh {
  // Holds the copies of a whole round, apart from the root of the object under test.
  ScopedRoot root;
  Pbio_Object* Of(const Pbio_Object* object) {
    Pbio_Object* copy = Pbio_AllocateObject(root.object());
    Pbio_ShallowCopy(object, copy);
    return copy;
  }
};

const std::int32_t kInts[] = {3, -4, 500};
const float kFloats[] = {1.5f, 2.5f};
// Reads as three varints, 5, 150 (0x16 + 1 * 128) and 7, or as one four-byte fixed32, so element
// counts depend on the interpretation.
const std::uint8_t kPacked[] = {0x05, 0x96, 0x01, 0x07};
const std::uint8_t kEight[] = {1, 2, 3, 4, 5, 6, 7, 8};
// Parses as a message: field 1 is varint 1, field 2 is fixed32 0x3f800000 (1.0f).
const std::uint8_t kMessage[] = {0x08, 0x01, 0x15, 0, 0, 0x80, 0x3f};

TEST(PbioCursor, RandomOperationsReadLikeAFreshSearch) {
  // The fixed seed replays the same sequence on every run, so a reported round and step can be
  // reached again.
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    ScopedRoot root;
    Fresh fresh;
    Pbio_Object* object = root.object();
    std::uint32_t id = 0;
    std::uint32_t index = 0;
    for (int step = 0; step < 150; ++step) {
      // Mostly walk forward (the cursor's fast path), sometimes jump.
      if (random() % 3 == 0) {
        // With only six ids, repeated adds pile several records onto one field.
        id = static_cast<std::uint32_t>(random() % 6);
        index = static_cast<std::uint32_t>(random() % 8);
      } else if (random() % 2 == 0) {
        // The index has no upper bound here, so reads past the last element are compared too.
        ++index;
      } else {
        id = (id + 1) % 6;
        index = 0;
      }
      // Values 9 to 13 fall to the default, so about five steps in fourteen are compared reads.
      switch (random() % 14) {
        case 0: Pbio_AddInt32(object, id, static_cast<std::int32_t>(random())); break;
        // The count runs from 0 to 3, so empty lists are passed as well and kInts is not overrun.
        case 1: Pbio_AddInt32List(object, id, kInts, random() % 4); break;
        case 2: Pbio_AddBytes(object, id, kPacked, sizeof kPacked); break;
        case 3: Pbio_AddFloatList(object, id, kFloats, random() % 3); break;
        case 4: Pbio_AddBytes(object, id, kEight, sizeof kEight); break;
        case 5: Pbio_AddBytes(object, id, kMessage, sizeof kMessage); break;
        case 6: Pbio_AddFixed64(object, id, random()); break;
        case 7:
          if (random() % 4 == 0) Pbio_ClearField(object, id);
          break;
        // Opening a bytes record turns it into an object in place: it stops counting as bytes or
        // as a packed run, so a cursor kept for those readings must not survive.
        case 8:
          (void)Pbio_IndexObject(object, id, index % 3);
          break;
        default: {
          // A read, compared with the same read on a fresh copy.
          Pbio_Object* reference = fresh.Of(object);
          switch (random() % 9) {
            case 0: EXPECT_EQ(Pbio_IndexInt32(object, id, index), Pbio_IndexInt32(reference, id, index)); break;
            case 1: EXPECT_EQ(Pbio_IndexFixed32(object, id, index), Pbio_IndexFixed32(reference, id, index)); break;
            case 2: EXPECT_EQ(Pbio_IndexFixed64(object, id, index), Pbio_IndexFixed64(reference, id, index)); break;
            case 3: EXPECT_EQ(Pbio_IndexBytesLength(object, id, index), Pbio_IndexBytesLength(reference, id, index)); break;
            case 4: EXPECT_EQ(Pbio_GetInt32Count(object, id), Pbio_GetInt32Count(reference, id)); break;
            case 5: EXPECT_EQ(Pbio_GetInt32(object, id), Pbio_GetInt32(reference, id)); break;
            case 6: EXPECT_EQ(Pbio_GetFixed32(object, id), Pbio_GetFixed32(reference, id)); break;
            case 7: EXPECT_EQ(Pbio_GetFixed64(object, id), Pbio_GetFixed64(reference, id)); break;
            // Objects are compared by count, since the calls that return one give pointers and can
            // rewrite records.
            default: EXPECT_EQ(Pbio_GetObjectCount(object, id), Pbio_GetObjectCount(reference, id)); break;
          }
          break;
        }
      }
      // EXPECT_EQ does not stop the test; leaving at the first mismatch keeps the reported step
      // the one that diverged.
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "round " << round << " step " << step;
        return;
      }
    }
  }
}

TEST(PbioCursor, AscendingElementReadsOfAPackedRunAfterABackwardJump) {
  ScopedRoot root;
  Pbio_Object* object = root.object();
  // Varints of one, two, three and one bytes, starting at offsets 0, 1, 3 and 6; the third is 1 <<
  // 14 = 16384.
  static const std::uint8_t kRun[] = {0x01, 0x96, 0x01, 0x80, 0x80, 0x01, 0x05};
  Pbio_AddBytes(object, 1, kRun, sizeof kRun);
  const std::vector<std::int32_t> expected = {1, 150, 16384, 5};
  // After element 3 at offset 6, element 1 lies behind at offset 1, so the search must restart;
  // later steps also skip ahead and repeat an index.
  for (std::uint32_t i : {0u, 1u, 2u, 3u, 1u, 2u, 0u, 3u, 3u, 2u}) {
    EXPECT_EQ(Pbio_IndexInt32(object, 1, i), expected[i]) << i;
  }
}

}  // namespace
}  // namespace pbio
