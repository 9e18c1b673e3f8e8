// A self-signed certificate for 127.0.0.1 and localhost, made with the
// openssl CLI in a temporary directory that is removed afterwards.
#ifndef QUENDALITH_TESTS_RUNTIME_TEST_CERTIFICATE_H_
#define QUENDALITH_TESTS_RUNTIME_TEST_CERTIFICATE_H_

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quendalith::testing {

// The constructor waits for the command to finish, so check ok before using the PEM texts. They
// are held in memory and do not need the files afterwards.
struct TestCertificate {
  TestCertificate() {
    char pattern[] = "/tmp/qw_test_certificate_XXXXXX";
    dir = ::mkdtemp(pattern) ? pattern : "/tmp";
    // -nodes leaves the key unencrypted, so no passphrase is asked for. The subjectAltName lets a
    // client check the certificate against either the host name or the IP address.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -sha256 -nodes -days 2"
        " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
    ok = std::system(command.c_str()) == 0;
    certificate = ReadAll(dir + "/cert.pem");
    key = ReadAll(dir + "/key.pem");
  }
  ~TestCertificate() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  // Not copyable, since a copy's destructor would remove the directory the other object still
  // names.
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  // A file that cannot be opened gives an empty string, not an error.
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  bool ok = false;
  std::string dir, certificate, key;
};

}  // namespace quendalith::testing

#endif  // QUENDALITH_TESTS_RUNTIME_TEST_CERTIFICATE_H_
