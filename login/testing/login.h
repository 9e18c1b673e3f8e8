// Test support of the login clients: the scripted python3-grpcio stub of
// the platform services (testdata/stub_services.py) as a child process,
// the requests it logged, the python3-protobuf codec helper, and a logger
// that keeps its lines.
#ifndef QUENDALITH_LOGIN_TESTING_LOGIN_H_
#define QUENDALITH_LOGIN_TESTING_LOGIN_H_

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "foundations/callback_logsink.h"
#include "foundations/logger.h"
#include "foundations/log_filter.h"
#include "foundations/logsink_config.h"
#include "foundations/qsl_memory.h"
#include "login/testing/replies.h"
#include "quendalith/c_worker.h"
#include "tests/ngrpc/peer_process.h"

namespace quendalith::testing {

inline std::string PbPyDir() { return QW_LOGIN_PB_PY; }
inline std::string TestdataPath(const char* name) {
  return std::string(QW_LOGIN_TESTDATA_DIR) + "/" + name;
}

// A file under /tmp removed when the object goes.
class TempFile {
 public:
  // mkstemp replaces the X's in the array itself, so the pattern must be writable and the path is
  // copied only afterwards. The descriptor is closed at once, because later users open the file by
  // its path.
  explicit TempFile(const std::string& content = "") {
    char name[] = "/tmp/qw_login_XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    if (fd >= 0) {
      if (!content.empty()) (void)!write(fd, content.data(), content.size());
      close(fd);
    }
  }
  ~TempFile() { std::remove(path_.c_str()); }
  // A copy would name the same file, and whichever object went first would delete it under the
  // other.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  // Opens the file anew on each call, so it sees what another process has appended since the last
  // one.
  std::string Read() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
};

// The stub services with a script (see stub_services.py); TLS when a
// certificate and key are given.
class StubServices {
 public:
  explicit StubServices(const nlohmann::json& script, const std::string& cert = "",
                        const std::string& key = "")
      : script_(script.dump()) {
    std::vector<std::string> args = {TestdataPath("stub_services.py"), PbPyDir(), script_.path(),
                                     log_.path()};
    if (!cert.empty()) {
      args.push_back(cert);
      args.push_back(key);
    }
    peer_ = std::make_unique<PeerProcess>(args);
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(peer_->port()); }
  // Every request received so far, in order.
  std::vector<nlohmann::json> Requests() const {
    // The whole log is read again on each call; it holds one JSON value a line, and parse throws
    // on a line that is not JSON.
    std::vector<nlohmann::json> out;
    std::istringstream lines(log_.Read());
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

 private:
  TempFile script_;
  TempFile log_;
  // Declared last so that it is destroyed first, before the script and log files whose paths the
  // process was given are removed.
  std::unique_ptr<PeerProcess> peer_;
};

// Returns what the command printed, without trailing newlines. The exit status is dropped, so a
// failed popen and a command that printed nothing both give an empty string.
inline std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Takes two digits at a time: "0aff" gives 10 and 255. An odd last digit is ignored, and empty
// input gives an empty vector.
inline std::vector<std::uint8_t> Unhex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// python3-protobuf: JSON to bytes and bytes to JSON for a message type.
inline std::vector<std::uint8_t> PythonEncode(const std::string& type, const nlohmann::json& j) {
  // The script prints hex, which keeps binary data intact through the text pipe and the newline
  // stripping.
  return Unhex(RunCommand("/usr/bin/python3 " + TestdataPath("codec_check.py") + " " + PbPyDir() +
                          " encode " + type + " '" + j.dump() + "'"));
}
// Bytes go to the script as hex in an argument. If it prints nothing, parse throws on the empty
// text, so a failed run cannot pass for a message.
inline nlohmann::json PythonDecode(const std::string& type, const std::uint8_t* data,
                                   std::size_t size) {
  return nlohmann::json::parse(RunCommand("/usr/bin/python3 " + TestdataPath("codec_check.py") +
                                          " " + PbPyDir() + " decode " + type + " " +
                                          Hex(data, size)));
}

// The connection parameter defaults the login services read.
inline worker::c::Worker_ConnectionParameters LoginParameters(std::uint8_t connection_type = 4) {
  // Value-initialised, so every field not set below is zero or null.
  worker::c::Worker_ConnectionParameters p{};
  p.worker_type = "test_worker";
  p.network.connection_type = connection_type;
  p.network.connection_timeout_millis = 60000;
  p.network.raknet.heartbeat_timeout_millis = 60000;
  p.network.tcp.multiplex_level = 32;
  auto& kcp = p.network.kcp;
  kcp.fast_retransmission = kcp.early_retransmission = kcp.non_concessional_flow_control = 1;
  kcp.multiplex_level = 1;
  kcp.update_interval_millis = 10;
  kcp.min_rto_millis = 10;
  kcp.send_window_size = 500;
  kcp.recv_window_size = 1000;
  kcp.erasure_codec = {10, 2, 16};
  kcp.heartbeat = {10000, 60000};
  kcp.security_type = 1;
  return p;
}

// A logger whose every line (categories, level, text) is kept.
struct LogLine {
  std::uint32_t categories;
  int level;
  std::string text;
};
// Shares its State with the log sink's callback through a shared_ptr, so a logger taken from
// logger() can go on writing after this object is gone.
class KeptLog {
 public:
  KeptLog();
  std::shared_ptr<logging::Logger> logger() const { return logger_; }
  // Returns a copy made under the lock, so the caller can walk the lines while other threads still
  // log.
  std::vector<LogLine> Lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }
  std::string All() const {
    std::string out;
    for (const auto& line : Lines()) out += line.text + "\n";
    return out;
  }
  struct State {
    std::mutex mutex;
    std::vector<LogLine> lines;
  };

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<logging::Logger> logger_;
};

inline KeptLog::KeptLog() {
  logging::LogsinkConfigs configs;
  std::shared_ptr<State> state = state_;
  configs.Add(logging::LogsinkConfig(
      logging::LogFilterDefault(logging::Categories::from_bits(127), logging::Level::kDebug),
      qsl::make_unique<logging::CallbackLogsink>([state](const logging::LogData& record) {
        std::lock_guard lock(state->mutex);
        // The text is copied into a string of its own, so a kept line does not depend on the
        // record.
        state->lines.push_back({static_cast<std::uint32_t>(record.categories.bits()),
                                static_cast<int>(record.level), std::string(record.message)});
      })));
  logger_ = std::make_shared<logging::Logger>(std::move(configs));
}

}  // namespace quendalith::testing

#endif  // QUENDALITH_LOGIN_TESTING_LOGIN_H_
