// The codec's tables and recovery blocks, byte for byte, against
// cm256_reference.py (the code written out from its definition in Python).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "shunt/datagram/cm256.h"
#include "shunt/datagram/gf256.h"

namespace quendalith::shunt::datagram {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads two hex digits per byte, so "0aff" gives {0x0a, 0xff}. Testing i + 1 < size rather than
// size - 1 keeps an empty string from wrapping the unsigned bound, and a lone last digit is
// dropped.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// One case printed by the script: k originals and m recovery rows of the given length, each list
// in row order.
struct Vector {
  int k = 0, m = 0, bytes = 0;
  std::vector<Bytes> originals, recovery;
};

struct Reference {
  Bytes exp;                 // exp[0..254]
  // Stored from position 0, so the log of v sits at log[v - 1].
  std::vector<int> log;      // log[1..255]
  std::vector<Vector> vectors;
};

// Runs the script once and parses its output. The function returns a value, so the fatal ASSERT
// macros cannot be used here; a failure is recorded and a partly filled Reference comes back,
// which the size checks in the tests then stop on.
Reference RunReference() {
  const char* python = std::getenv("QW_PYTHON");
  const char* script = std::getenv("QW_CM256_REFERENCE");
  Reference ref;
  if (python == nullptr || script == nullptr) {
    ADD_FAILURE() << "QW_PYTHON and QW_CM256_REFERENCE must be set (run through ctest)";
    return ref;
  }
  const std::string command = std::string(python) + " " + script;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return ref;
  }
  std::string text;
  char chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) text.append(chunk, n);
  EXPECT_EQ(pclose(pipe), 0) << command;

  std::istringstream lines(text);
  std::string line;
  // The first word of a line picks its meaning. An "o" or "r" line belongs to the latest "case"
  // line, so the order of the output matters.
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "tables") {
      std::string exp, log;
      words >> exp >> log;
      ref.exp = FromHex(exp);
      // Log entries are four hex digits each: "00010002" gives 1, then 2.
      for (std::size_t i = 0; i + 3 < log.size(); i += 4) ref.log.push_back(std::stoi(log.substr(i, 4), nullptr, 16));
    } else if (kind == "case") {
      Vector v;
      words >> v.k >> v.m >> v.bytes;
      ref.vectors.push_back(v);
    } else if (kind == "o" || kind == "r") {
      std::string hex;
      words >> hex;
      auto& v = ref.vectors.back();
      (kind == "o" ? v.originals : v.recovery).push_back(FromHex(hex));
    }
  }
  return ref;
}

class Cm256Reference : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share one run of the script.
  static void SetUpTestSuite() {
    ASSERT_EQ(cm256_init_(2), 0);
    reference_ = new Reference(RunReference());
  }
  static void TearDownTestSuite() {
    delete reference_;
    // The kernel choice is global to the codec and the tests change it, so the best set is put
    // back for whatever runs next.
    gf256_select_isa(gf256_best_isa());
  }
  // Leaves out the sets this CPU lacks, whose instructions could not be executed here.
  static std::vector<Gf256Isa> Isas() {
    std::vector<Gf256Isa> out;
    for (Gf256Isa isa : kGf256AllIsas) {
      if (gf256_cpu_supports(isa)) out.push_back(isa);
    }
    return out;
  }
  static Reference* reference_;
};
Reference* Cm256Reference::reference_ = nullptr;

TEST_F(Cm256Reference, FieldTablesMatch) {
  // These sizes guard the indexing below when the script gave nothing.
  ASSERT_EQ(reference_->exp.size(), 255u);
  ASSERT_EQ(reference_->log.size(), 255u);
  const GF256Ctx& ctx = gf256_ctx();
  for (int i = 0; i < 255; ++i) EXPECT_EQ(ctx.exp[i], reference_->exp[i]) << i;
  // The reference's log of 1 is 0; the codec keeps 255 there (same power).
  for (int v = 2; v < 256; ++v) EXPECT_EQ(ctx.log[v], reference_->log[v - 1]) << v;
  EXPECT_EQ(reference_->log[0], 0);
  EXPECT_EQ(ctx.log[1], 255);
}

TEST_F(Cm256Reference, RecoveryBlocksAreByteExact) {
  // Pins the number of cases; with an empty list the loops below would pass without testing
  // anything.
  ASSERT_EQ(reference_->vectors.size(), 11u);
  for (Gf256Isa isa : Isas()) {
    gf256_select_isa(isa);
    for (const Vector& v : reference_->vectors) {
      SCOPED_TRACE(::testing::Message() << "isa " << int(isa) << " k " << v.k << " m " << v.m);
      ASSERT_EQ(v.originals.size(), std::size_t(v.k));
      ASSERT_EQ(v.recovery.size(), std::size_t(v.m));
      const cm256_encoder_params_t params{v.k, v.m, v.bytes};
      // The vectors are const and a block holds a writable pointer, so the blocks point into a
      // copy.
      std::vector<Bytes> originals = v.originals;
      std::vector<cm256_block_t> blocks;
      for (int j = 0; j < v.k; ++j) blocks.push_back({originals[j].data(), static_cast<std::uint8_t>(j)});
      std::vector<Bytes> all(v.m, Bytes(v.bytes));
      std::vector<void*> outputs;
      for (auto& r : all) outputs.push_back(r.data());
      ASSERT_EQ(cm256_encode(params, blocks.data(), outputs.data()), 0);
      for (int r = 0; r < v.m; ++r) {
        ASSERT_EQ(all[r], v.recovery[r]) << "row " << r;
        Bytes one(v.bytes);
        // The single-row call numbers recovery rows after the originals: with k = 10, row 1 is
        // block 11.
        cm256_encode_block(params, blocks.data(), v.k + r, one.data());
        ASSERT_EQ(one, v.recovery[r]) << "row " << r;
      }
    }
  }
}

// The reference's blocks, with as many originals lost as there are recovery
// rows (or all of them), decode back to its originals.
TEST_F(Cm256Reference, ReferenceBlocksDecode) {
  // A fixed seed, so a failing choice of blocks comes back on the next run.
  std::mt19937 rng(4);
  for (Gf256Isa isa : Isas()) {
    gf256_select_isa(isa);
    for (const Vector& v : reference_->vectors) {
      for (int trial = 0; trial < 4; ++trial) {
        std::vector<int> indices(v.k + v.m);
        for (int i = 0; i < v.k + v.m; ++i) indices[i] = i;
        std::shuffle(indices.begin(), indices.end(), rng);
        // Keeping k of the k + m shuffled indices varies which blocks are lost, and how many of
        // them are originals, from trial to trial.
        indices.resize(v.k);
        std::vector<Bytes> buffers;
        // Decoding writes into the buffers, so each trial gets fresh copies.
        for (int i : indices) buffers.push_back(i < v.k ? v.originals[i] : v.recovery[i - v.k]);
        std::vector<cm256_block_t> blocks;
        for (int n = 0; n < v.k; ++n) blocks.push_back({buffers[n].data(), static_cast<std::uint8_t>(indices[n])});
        ASSERT_EQ(cm256_decode({v.k, v.m, v.bytes}, blocks.data()), 0);
        // Decoding also rewrites Index: a slot that came in as recovery block k or above now names
        // the original it holds. The order of the slots is not restored, hence the lookup by
        // Index.
        for (int n = 0; n < v.k; ++n) ASSERT_EQ(buffers[n], v.originals[blocks[n].Index]);
      }
    }
  }
}

}  // namespace
}  // namespace quendalith::shunt::datagram
