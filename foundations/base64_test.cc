/*
 * Checks the Base64 encoder and decoder in three ways: against fixed tables, against each other,
 * and against outside programs. The tables pin exact output and exact error text, and the round
 * trip covers many lengths of pseudo-random bytes. The last two tests write temporary files, run
 * coreutils or Python through a shell and compare what is printed. The random generators have
 * fixed seeds, so a failing input comes back on the next run.
 */
#include "foundations/base64.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace quendalith {
namespace {

// The span points into the caller's characters, so the string must outlive it.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string AsString(const qsl::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::string Hex(std::string_view s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // Taking each character as unsigned keeps c >> 4 within 0 to 15; a negative char would index
  // before the digits.
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Runs a shell command, returns its standard output.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  // A pipe that cannot be opened yields an empty string, and the exit status is not passed on, so
  // callers can judge only by the text.
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  pclose(pipe);
  return out;
}

// The process id keeps test processes running at the same time from writing to each other's files.
std::string TempPath(const char* stem) {
  return std::string(::testing::TempDir()) + stem + std::to_string(getpid());
}

// Spelled out again because the decoder's own constants are local to its source file. A change of
// wording there has to be made here as well.
constexpr const char* kLength = "base64 string should have a length which is a multiple of 4.";
constexpr const char* kInvalid = "base64 string contains invalid character.";
constexpr const char* kPaddingBeforeEnd = "base64 string contains padding before the end.";
constexpr const char* kLoneValue = "base64 string has an incorrect padding (1 extra '=').";

// The last case gives its length explicitly, since a plain literal would end at the NUL byte. Its
// bytes ff fe 00 split into the values 63, 63, 56 and 0, hence "//4A".
TEST(Base64, EncodesKnownAnswers) {
  struct Case {
    std::string_view bytes;
    const char* text;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string_view("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Encode(Bytes(c.bytes)), c.text) << c.text;
}

// The expected messages also fix the order of the checks: "Zm 9v" has five characters, so it fails
// on length before its space is looked at. "QQ==" and "QR==" differ only in the low four bits of
// the second value (16 and 17), and both give (16 << 2) | 1 = 65, 'A'.
TEST(Base64, DecodesStrictly) {
  struct Case {
    std::string_view text;
    const char* bytes;  // null: an error is expected
    const char* error;
  } cases[] = {
      {"", "", nullptr},
      {"Zg==", "f", nullptr},
      {"Zm8=", "fo", nullptr},
      {"Zm9vYmFy", "foobar", nullptr},
      {"QQ==", "A", nullptr},
      {"QR==", "A", nullptr},  // low bits of the last value are dropped
      {"Zg=", nullptr, kLength},
      {"Zm9vY", nullptr, kLength},
      {"Zm9v!A==", nullptr, kInvalid},
      {"Zm 9v", nullptr, kLength},
      {"Zm 9vA==", nullptr, kInvalid},
      {"Zm9\nvA==", nullptr, kInvalid},
      {"Zm9v-_==", nullptr, kInvalid},
      {std::string_view("Zm9\0", 4), nullptr, kInvalid},
      {"Zm9v\xc3\xa9==", nullptr, kInvalid},
      {"Z===", nullptr, kLoneValue},
      {"Zg=A", nullptr, kPaddingBeforeEnd},
      {"Zm9=Zm9v", nullptr, kPaddingBeforeEnd},
      {"Zg==Zg==", nullptr, kPaddingBeforeEnd},
      {"====Zm9v", nullptr, kPaddingBeforeEnd},
      // Regressions: data or a whole group of padding behind complete data
      // used to decode as if it were not there.
      {"Zm9v=abc", nullptr, kPaddingBeforeEnd},
      {"Zm9v====", nullptr, "base64 string has an incorrect padding (4 extra '=')."},
      {"====", nullptr, "base64 string has an incorrect padding (4 extra '=')."},
      {"Zm9v========", nullptr, "base64 string has an incorrect padding (8 extra '=')."},
      {"Zm9v=A==", nullptr, kPaddingBeforeEnd},
  };
  for (const auto& c : cases) {
    auto result = Base64Decode(c.text);
    if (c.bytes != nullptr) {
      ASSERT_TRUE(result.ok()) << c.text << ": " << result.message();
      EXPECT_EQ(AsString(result.value()), c.bytes) << c.text;
    } else {
      // Stops the test here, so that a message is read only from a result that holds an error.
      ASSERT_TRUE(result.has_error()) << c.text;
      EXPECT_EQ(result.message(), c.error) << c.text;
    }
  }
}

// Lengths 0 to 299 cover each remainder modulo 3 a hundred times, so full groups and both padded
// endings are exercised.
TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::mt19937 rng(7);
  for (std::size_t length = 0; length < 300; ++length) {
    std::string bytes(length, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    auto decoded = Base64Decode(Base64Encode(Bytes(bytes)));
    ASSERT_TRUE(decoded.ok()) << length;
    EXPECT_EQ(AsString(decoded.value()), bytes);
  }
}

// coreutils base64 is the reference encoder.
TEST(Base64, EncodingMatchesCoreutils) {
  std::mt19937 rng(11);
  const std::string path = TempPath("base64_encode_input");
  // 57 bytes encode to 76 characters, the width at which coreutils wraps lines by default.
  for (std::size_t length : {0, 1, 2, 3, 4, 5, 57, 58, 59, 60, 255, 1000, 4099}) {
    std::string bytes(length, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    // Closing flushes the buffered bytes; the command below opens the file by its path and must
    // find it complete.
    fclose(f);
    // With -w 0 there are no line breaks and no final newline, so the output can be compared as it
    // is.
    const std::string expected = RunCommand("base64 -w 0 '" + path + "'");
    EXPECT_EQ(std::string(Base64Encode(Bytes(bytes))), expected) << "length " << length;
  }
  std::remove(path.c_str());
}

// Python's strict decoder (validate=True) is the reference decoder. It accepts
// one malformation that we refuse on purpose: whole groups of padding behind
// complete data ("Zm9v===="). Everything else must agree: the same bytes, or
// an error on both sides.
TEST(Base64, DecodingAgreesWithPythonStrictDecoder) {
  // Order matters: the script prints one line per input, and line i is later matched with
  // inputs[i].
  std::vector<std::string> inputs = {
      "",         "Zg==",     "Zm8=",     "Zm9v",         "Zm9vYmFy", "QQ==",     "QR==",
      "Zg=",      "Zm9v!A==", "Zm9v-_==", "Z===",         "Zg=A",     "Zm9=Zm9v", "Zm9v=abc",
      "====",     "====Zm9v", "Zg==Zg==", "Zm9 v",        "Zm9\nvA==", "AAAA",    "////",
      "+/+/",     "A===",     "AA==",     "AAA=",         "A=A=",     "=AAA",     "AA=A",
      "Zm9vYg==", "Zm9vYmE=", "Zm9vYmE",  "Zm9vYmE=Zg==", "YQ=\x01",
  };
  // Mutations of valid text: one character replaced by a character that
  // matters to the grammar.
  std::mt19937 rng(3);
  const std::string specials = "=A/+-_ !\n";
  for (int i = 0; i < 300; ++i) {
    std::string bytes(rng() % 10, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    std::string text(Base64Encode(Bytes(bytes)));
    // Each third text stays unchanged and valid. Empty text is skipped because the modulo below
    // would divide by zero.
    if (!text.empty() && i % 3 != 0) {
      text[rng() % text.size()] = specials[rng() % specials.size()];
    }
    inputs.push_back(text);
  }

  const std::string path = TempPath("base64_decode_input");
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // Inputs travel as hex because some contain newlines or control characters that would break the
  // one-per-line format. An empty input becomes a blank line.
  for (const auto& in : inputs) fprintf(f, "%s\n", Hex(in).c_str());
  fclose(f);
  // Prints the decoded bytes as hex, or ERR when Python refuses the input. ERR cannot be confused
  // with a result, as hex() writes lowercase digits only.
  const std::string script =
      "import base64, binascii, sys\n"
      "for line in open(sys.argv[1]):\n"
      "  s = bytes.fromhex(line.strip())\n"
      "  try: print(base64.b64decode(s, validate=True).hex())\n"
      "  except (binascii.Error, ValueError): print('ERR')\n";
  const std::string script_path = TempPath("base64_decode.py");
  FILE* s = fopen(script_path.c_str(), "w");
  ASSERT_NE(s, nullptr);
  fputs(script.c_str(), s);
  fclose(s);
  const std::string output = RunCommand("/usr/bin/python3 '" + script_path + "' '" + path + "'");
  std::remove(path.c_str());
  std::remove(script_path.c_str());

  std::vector<std::string> lines;
  std::size_t start = 0;
  // Empty lines are kept, since decoding an empty input prints one.
  for (std::size_t nl; (nl = output.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(output.substr(start, nl - start));
  }
  // Guards the indexing of lines below, and fails with the output shown if Python did not run to
  // the end.
  ASSERT_EQ(lines.size(), inputs.size()) << output;

  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto ours = Base64Decode(inputs[i]);
    const std::string& theirs = lines[i];
    if (ours.ok()) {
      // Also fails when Python printed ERR for text that our decoder accepted.
      EXPECT_EQ(Hex(AsString(ours.value())), theirs) << inputs[i];
    } else if (theirs != "ERR") {
      // Only the deliberate difference may remain: a padding-only last group.
      const std::size_t first_pad = inputs[i].find('=');
      // Here Python accepted what we refused. The first '=' must start a group and nothing else
      // may follow it: in "Zm9v====" it stands at 4, and 4 % 4 is 0.
      ASSERT_NE(first_pad, std::string::npos) << inputs[i];
      EXPECT_EQ(first_pad % 4, 0u) << inputs[i] << " python: " << theirs;
      EXPECT_EQ(inputs[i].find_first_not_of('=', first_pad), std::string::npos) << inputs[i];
    }
  }
}

}  // namespace
}  // namespace quendalith
