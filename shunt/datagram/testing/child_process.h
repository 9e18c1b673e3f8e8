// Test support: a child process (the openssl command line) with pipes to its
// stdin and from its stdout and stderr together. Ended by its own pid when
// the object goes out of scope.
#ifndef QUENDALITH_SHUNT_DATAGRAM_TESTING_CHILD_PROCESS_H_
#define QUENDALITH_SHUNT_DATAGRAM_TESTING_CHILD_PROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare this. It is handed to the child, which thus inherits
// the test's environment.
extern char** environ;

namespace quendalith::shunt::datagram::testing {

// The constructor does not report failure, so check running() before relying on the child.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& arguments) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Both output streams share one pipe, so Output() holds them in the order they were written.
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    // If the child kept the write end of its own stdin, it would never see end of file after
    // CloseInput().
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    // The pointers borrow from the arguments, which outlive the spawn call. At least one argument
    // is needed, since argv[0] names the program.
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The pid is unspecified after a failed spawn; -1 keeps the destructor from signalling some
    // other process.
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    ::fcntl(stdout_, F_SETFL, ::fcntl(stdout_, F_GETFL) | O_NONBLOCK);
  }
  // Blocks until the child has ended, and reaps it so that no zombie stays behind.
  ~ChildProcess() {
    CloseInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const { return pid_ > 0; }

  void Write(const std::string& text) {
    if (stdin_ >= 0) (void)!::write(stdin_, text.data(), text.size());
  }
  void CloseInput() {
    if (stdin_ >= 0) ::close(stdin_);
    // Makes a second call, such as the destructor's, do nothing instead of closing a descriptor
    // number that may be in use again.
    stdin_ = -1;
  }

  // Everything printed so far.
  const std::string& Output() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(stdout_, buffer, sizeof(buffer));
      // The pipe is non-blocking, so this ends the loop both at end of file (0) and when nothing
      // is waiting (-1).
      if (n <= 0) break;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    return output_;
  }

  // Waits (bounded) until the output holds `text`, calling `step` between
  // looks.
  template <typename Step>
  bool WaitForOutput(const std::string& text, Step step, int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Output().find(text) != std::string::npos) return true;
      step();
    }
    // A last look, for text that arrived during the final step.
    return Output().find(text) != std::string::npos;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string output_;
};

}  // namespace quendalith::shunt::datagram::testing

#endif  // QUENDALITH_SHUNT_DATAGRAM_TESTING_CHILD_PROCESS_H_
