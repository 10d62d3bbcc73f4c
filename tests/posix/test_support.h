// Pseudo-terminal pairs and bounded child processes for the POSIX tests.
#pragma once

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace posix_test {

using Clock = std::chrono::steady_clock;

inline long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A scratch directory name of this process, apart from other test runs.
inline std::string scratchDir(const std::string& name) {
  const char* base = std::getenv("TMPDIR");
  return std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + name + "_" +
         std::to_string(::getpid());
}

// A pty pair; the test holds both ends, the code under test opens the slave by name.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;

  bool open() {
    char name[128] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) return false;
    path = name;
    return true;
  }
  void closeMaster() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  ~Pty() {
    closeMaster();
    if (slave >= 0) ::close(slave);
  }
};

struct ChildResult {
  bool finished = false;  // false: killed after the time limit
  int exitCode = -1;      // the body's result, when it exited
  int signal = 0;         // the signal that ended it, if one did
};

// Runs `body` in a forked child (its result is the exit code) while the parent
// runs `meanwhile`; the child is killed if it outlives `limitMs`.
inline ChildResult runChild(const std::function<int()>& body, int limitMs,
                            const std::function<void(pid_t)>& meanwhile = {}) {
  ChildResult result;
  const pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) ::_exit(body());
  if (meanwhile) meanwhile(pid);
  const auto start = Clock::now();
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (msSince(start) > limitMs) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return result;
    }
    ::usleep(2000);
  }
  result.finished = true;
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

struct HelperRun {
  int exitCode = -1;
  std::string output;
};

// Runs the open helper (built beside the tests) as nobody, without any
// groups, with `args`; its standard error is part of the output.
inline HelperRun openAsNobody(const std::string& args) {
  const std::string command = std::string("setpriv --reuid=65534 --regid=65534 --clear-groups ") +
                              POSIX_OPEN_HELPER + " " + args + " 2>&1";
  HelperRun run;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return run;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, p) != nullptr) run.output += buffer;
  const int status = ::pclose(p);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace posix_test
