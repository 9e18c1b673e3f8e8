// Starts a Python peer of the cross-language tests and reads the port it
// prints ("PORT <n>"). The peer serves until its standard input closes,
// which the destructor does before reaping it.
#ifndef QUENDALITH_TESTS_NGRPC_PEER_PROCESS_H_
#define QUENDALITH_TESTS_NGRPC_PEER_PROCESS_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace quendalith::testing {

class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> args) {
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(in[0], STDIN_FILENO);
      close(out[0]);
      close(out[1]);
      close(in[0]);
      close(in[1]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>("/usr/bin/python3"));
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    FILE* reader = fdopen(out[0], "r");
    char line[64] = {};
    if (reader != nullptr && fgets(line, sizeof line, reader) != nullptr) {
      std::sscanf(line, "PORT %d", &port_);
    }
    if (reader != nullptr) fclose(reader);
  }
  ~PeerProcess() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // 0 when the peer did not start.
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// The path of a file beside this test's sources.
inline std::string SourcePath(const char* name) {
  const char* dir = std::getenv("QW_NGRPC_TEST_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/" + name;
}

}  // namespace quendalith::testing

#endif  // QUENDALITH_TESTS_NGRPC_PEER_PROCESS_H_
