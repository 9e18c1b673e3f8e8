// Platform replies built byte by byte for the login tests and benchmarks:
// length-delimited fields, the deployment list a locator sends, a tokens
// reply of empty tags, and the hex text the login stub's "raw_hex" takes.
#ifndef QUENDALITH_LOGIN_TESTING_REPLIES_H_
#define QUENDALITH_LOGIN_TESTING_REPLIES_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace quendalith::testing {

// One length-delimited field: the tag byte, the body's length as a varint,
// the body.
inline std::string Delimited(std::uint8_t tag, const std::string& body) {
  std::string out(1, static_cast<char>(tag));
  std::size_t length = body.size();
  do {
    out.push_back(static_cast<char>((length & 0x7f) | (length > 0x7f ? 0x80 : 0)));
    length >>= 7;
  } while (length != 0);
  return out + body;
}

// `n` copies of one length-delimited field with `body`.
inline std::string Repeated(std::uint8_t tag, const std::string& body, std::size_t n) {
  const std::string one = Delimited(tag, body);
  std::string out;
  out.reserve(one.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += one;
  return out;
}

inline std::string DeploymentName(std::size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "deployment_%06zu", i);
  return name;
}

// Deployment `i` as a locator lists it (the body of one list entry), some
// 60 wire bytes: its id's name, a description, the assembly and three
// counts (the last, the users' capacity, 1000).
inline std::string DeploymentBody(std::size_t i) {
  std::string body = Delimited(0x0a, Delimited(0x12, DeploymentName(i)));
  body += Delimited(0x12, "physics world " + std::to_string(i % 1000));
  body += Delimited(0x1a, "assembly_v12");
  body += std::string("\x20\x03\x28\x2a\x30\xe8\x07", 7);
  return body;
}

// A deployment list reply of deployments 0 to `n` - 1.
inline std::string DeploymentListReply(std::size_t n) {
  std::string reply;
  for (std::size_t i = 0; i < n; ++i) reply += Delimited(0x0a, DeploymentBody(i));
  return reply;
}

// A tokens reply of one token whose tags are empty, `bytes` long on the
// wire give or take a few, built in place (replies near the response cap
// are large).
inline std::string TokenOfEmptyTags(std::size_t bytes) {
  const std::size_t body = (bytes - 6) & ~std::size_t{1};
  std::string out("\x0a", 1);
  for (std::size_t length = body; length != 0; length >>= 7) {
    out.push_back(static_cast<char>((length & 0x7f) | (length > 0x7f ? 0x80 : 0)));
  }
  const std::size_t end = out.size() + body;
  out.reserve(end);
  while (out.size() < end) out.append("\x1a\x00", 2);
  return out;
}

inline std::string Hex(const std::uint8_t* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}
inline std::string Hex(const std::string& bytes) {
  return Hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace quendalith::testing

#endif  // QUENDALITH_LOGIN_TESTING_REPLIES_H_
