// Reading protocol log files back in the logger's tests.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_TESTING_BINARY_LOGGER_H_
#define QUENDALITH_SHUNT_NEGOTIATION_TESTING_BINARY_LOGGER_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "schema_object/pbio_proto_base.h"
#include "shunt/negotiation/gen/binary_protocol_log.pbio.h"

namespace quendalith::shunt::replay::testing {

using Entry = ::pbio_temporary::quendalith::replay::BinaryProtocolLogEntry;
using Bytes = std::vector<std::uint8_t>;

// A fresh directory under the test's temporary directory, removed at the end.
class TempDirectory {
 public:
  TempDirectory() {
    std::string pattern = ::testing::TempDir() + "qw_protocol_log_XXXXXX";
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    EXPECT_FALSE(path_.empty());
  }
  ~TempDirectory() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string prefix() const { return path_ + "/protocol-log-"; }
  std::size_t file_count() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(path_),
                                                  std::filesystem::directory_iterator()));
  }

 private:
  std::string path_;
};

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The entries of a file's records; a truncated record fails the test.
inline std::vector<Bytes> SplitRecords(const Bytes& data) {
  std::vector<Bytes> records;
  std::size_t offset = 0;
  while (offset < data.size()) {
    if (data.size() - offset < 8) {
      ADD_FAILURE() << "truncated length at " << offset;
      break;
    }
    std::uint64_t length = 0;
    for (int i = 0; i < 8; ++i) length = length << 8 | data[offset + i];
    offset += 8;
    if (length > data.size() - offset) {
      ADD_FAILURE() << "truncated record at " << offset;
      break;
    }
    records.emplace_back(data.begin() + offset, data.begin() + offset + length);
    offset += length;
  }
  return records;
}

// Waits (at most 10 s) until `done` holds.
template <typename F>
bool Eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One parsed entry with the root that owns it.
struct ParsedEntry {
  explicit ParsedEntry(const Bytes& bytes) : bytes_(bytes) {
    EXPECT_TRUE(root->MergeFrom(pbio::lib::ByteSpan(bytes_.data(), bytes_.size())).ok());
  }
  const Entry& operator*() const { return *root; }
  const Entry* operator->() const { return &*root; }
  // The payload of a sent or received entry, else "clock" or "flush".
  std::string payload() const {
    if (!root->has_sent() && !root->has_received()) {
      return root->has_flush_requested() ? "flush" : "clock";
    }
    const auto& message = root->has_sent() ? root->sent() : root->received();
    const auto bytes = message->raw()->payload();
    return std::string(bytes.begin(), bytes.end());
  }

  Bytes bytes_;
  pbio::lib::PbioRoot<Entry> root;
};

}  // namespace quendalith::shunt::replay::testing

#endif  // QUENDALITH_SHUNT_NEGOTIATION_TESTING_BINARY_LOGGER_H_
