// Helpers shared by the diff tests: hex literals and byte vectors.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_TESTING_DIFF_H_
#define QUENDALITH_SHUNT_NEGOTIATION_TESTING_DIFF_H_

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace quendalith::diff::testing {

using Bytes = std::vector<std::uint8_t>;

// "61 62 ff" -> {0x61, 0x62, 0xff}.
inline Bytes Hex(std::string_view text) {
  Bytes out;
  std::string token;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      if (!token.empty()) out.push_back(static_cast<std::uint8_t>(std::strtoul(token.c_str(), nullptr, 16)));
      token.clear();
    } else {
      token.push_back(text[i]);
    }
  }
  return out;
}

inline std::string ToHex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

inline std::uint32_t Size(const Bytes& bytes) { return static_cast<std::uint32_t>(bytes.size()); }

// Standard output of a shell command fed `input` on its standard input,
// followed by "exit status N" when the command fails; an independent tool
// (protoc, python3) reads what the library wrote.
template <typename Container>
std::string RunWithInput(const std::string& command, const Container& input) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/qw_negotiation_input_" +
                           std::to_string(::getpid());
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(input.data()),
              static_cast<std::streamsize>(input.size()));
  }
  const std::string full = command + " < " + path + " 2>&1";
  std::string text;
  if (FILE* pipe = ::popen(full.c_str(), "r"); pipe != nullptr) {
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    if (int status = ::pclose(pipe); status != 0) text += "exit status " + std::to_string(status);
  }
  std::remove(path.c_str());
  return text;
}

}  // namespace quendalith::diff::testing

#endif  // QUENDALITH_SHUNT_NEGOTIATION_TESTING_DIFF_H_
