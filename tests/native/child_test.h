// Runs one disabled test of this test binary in a child process, for what only a process of its
// own can show: what happens as it leaves main, its resource limits, its standard error, two
// processes at one file. Used by tests/native/log/logger_test.cpp and tests/native/fs/.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zolk::test {

// Where a child's standard error goes: a file (created or emptied), a descriptor of the parent's
// (the write end of a pipe), or nowhere: descriptor 2 closed, as in a daemon started with `2>&-`.
struct ChildStderr {
  std::optional<std::filesystem::path> file;
  int fd = -1;
  bool closed = false;
};

// More of a child's setting: descriptors of this process it is given (each `from` becomes its
// descriptor `to`; one given as standard output replaces /dev/null), and a user to run as,
// through setpriv (util-linux), for what a process of another user may and may not do.
struct ChildSetup {
  std::vector<std::pair<int, int>> descriptors;  // from, to
  std::optional<uid_t> user;                     // its group too, and no other groups
};

class ChildTest {
 public:
  // Starts `test` (a disabled test's full name) with `env` ("NAME=value") added to this process's
  // environment; its standard output is dropped. A child that cannot start waits as one that
  // failed.
  ChildTest(const std::string& test, const std::vector<std::string>& env, const ChildStderr& err = {},
            const ChildSetup& setup = {}) {
    std::string filter = "--gtest_filter=" + test;
    std::string also = "--gtest_also_run_disabled_tests";
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> run_as;
    if (setup.user)
      run_as = {"/usr/bin/setpriv", "--reuid=" + std::to_string(*setup.user), "--regid=" + std::to_string(*setup.user),
                "--clear-groups"};
    std::vector<char*> argv;
    for (std::string& word : run_as) argv.push_back(word.data());
    for (std::string* word : {&exe, &filter, &also}) argv.push_back(word->data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    bool given_stdout = false;
    for (const auto& [from, to] : setup.descriptors) given_stdout = given_stdout || to == 1;
    if (!given_stdout) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (const auto& [from, to] : setup.descriptors) posix_spawn_file_actions_adddup2(&actions, from, to);
    if (err.file) posix_spawn_file_actions_addopen(&actions, 2, err.file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    else if (err.fd >= 0) posix_spawn_file_actions_adddup2(&actions, err.fd, 2);
    else if (err.closed) posix_spawn_file_actions_addclose(&actions, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildTest() { (void)wait(std::chrono::seconds(0)); }
  ChildTest(const ChildTest&) = delete;
  ChildTest& operator=(const ChildTest&) = delete;

  // The child's wait status once it has ended, waiting at most `limit`; -1 when it had not ended
  // by then (it is killed) or never started.
  int wait(std::chrono::steady_clock::duration limit);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// The wait status of child process `pid` once it has ended, waiting at most `limit`; -1 when it
// had not ended by then (it is killed).
inline int wait_for_child(pid_t pid, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int status = -1;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      (void)::waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline int ChildTest::wait(std::chrono::steady_clock::duration limit) {
  if (pid_ < 0) return status_;
  status_ = wait_for_child(pid_, limit);
  pid_ = -1;
  return status_;
}

inline bool exited_cleanly(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace zolk::test
