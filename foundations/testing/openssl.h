// Test support for the OpenSSL helpers: PEM fixtures made at test time by
// the openssl command line in a private temporary directory, and the
// command line's own answers to compare with.
#ifndef QUENDALITH_FOUNDATIONS_TESTING_OPENSSL_H_
#define QUENDALITH_FOUNDATIONS_TESTING_OPENSSL_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace quendalith::testing_support {

// Output of a shell command (stdout only); empty on failure.
inline std::string Run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  if (::pclose(pipe) != 0) {
    ADD_FAILURE() << "command failed: " << command;
    return {};
  }
  return out;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class PemFixtures {
 public:
  PemFixtures() {
    char pattern[] = "/tmp/qw_pem_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    dir_ = made == nullptr ? "/tmp" : made;
    for (const char* name : {"a", "b"}) {
      Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
          " -subj /CN=quendalith-" + std::string(name) + " -keyout " + Path(name, "key") +
          " -out " + Path(name, "crt") + " 2>/dev/null");
    }
    Run("openssl pkey -in " + Path("a", "key") + " -aes256 -passout pass:secret -out " +
        Path("a", "enc") + " 2>/dev/null");
  }
  ~PemFixtures() { Run("rm -rf " + dir_); }

  std::string Path(const std::string& name, const std::string& kind) const {
    return dir_ + "/" + name + "." + kind;
  }
  std::string Pem(const std::string& name, const std::string& kind) const {
    return ReadFile(Path(name, kind));
  }
  // "AB:CD:..." as the command line prints it.
  std::string Fingerprint(const std::string& name) const {
    std::string line = Run("openssl x509 -in " + Path(name, "crt") + " -noout -fingerprint -sha256");
    const auto eq = line.find('=');
    if (eq == std::string::npos) return {};
    line = line.substr(eq + 1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

 private:
  std::string dir_;
};

}  // namespace quendalith::testing_support

#endif  // QUENDALITH_FOUNDATIONS_TESTING_OPENSSL_H_
