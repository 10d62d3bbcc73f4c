// A gate's program: posix_spawnp into a process group of its own, its
// standard input and output through pipes, one poll loop with the deadline
// and the stop's wake, and kill(-group) at the timeout or the stop.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>

#include "platform/posix/posix_internal.h"
#include "platform/posix/posix_platform.h"

namespace platform {

namespace {

using posix::Clock;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The inherited environment with the request's names set over it.
std::vector<std::string> environmentFor(const ProcessRequest& request) {
  std::map<std::string, std::string> set(request.environment.begin(), request.environment.end());
  std::vector<std::string> all;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!set.contains(entry.substr(0, entry.find('=')))) all.push_back(entry);
  }
  for (const auto& [name, value] : set) {
    std::string entry = name;
    entry += '=';
    entry += value;
    all.push_back(std::move(entry));
  }
  return all;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> all;
  all.reserve(texts.size() + 1);
  for (std::string& text : texts) all.push_back(text.data());
  all.push_back(nullptr);
  return all;
}

// Its leader not yet reaped, so the group's number cannot be handed out again.
bool leaderEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

}  // namespace

ProcessResult PosixPlatform::runProcess(const ProcessRequest& request, const Stop* stop) {
  ProcessResult result;
  if (request.argv.empty()) {
    result.error = "no program";
    return result;
  }
  // Close-on-exec, so that another slot's gate started meanwhile holds no end of them.
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    result.error = std::strerror(errno);
    for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) closeFd(*fd);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // Its own group, with the signals this program ignores (SIGPIPE) back to their defaults.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args = request.argv;
  std::vector<std::string> env = environmentFor(request);
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(env);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawnp(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  closeFd(in[0]);
  closeFd(out[1]);
  if (spawned != 0) {
    result.error = request.argv[0] + ": " + std::strerror(spawned);
    closeFd(in[1]);
    closeFd(out[0]);
    return result;
  }
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  if (request.input.empty()) closeFd(in[1]);

  const auto deadline = Clock::now() + std::chrono::milliseconds(request.timeoutMs);
  std::size_t written = 0;
  // Until it would block, or the end of the output.
  const auto drain = [&] {
    char buffer[16384];
    while (true) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n > 0) {
        const std::size_t room = request.outputLimit - result.output.size();
        const auto got = static_cast<std::size_t>(n);
        result.output.append(buffer, got < room ? got : room);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) closeFd(out[0]);
      return;
    }
  };
  ProcessResult::End ending = ProcessResult::End::Exited;
  while (true) {
    if (stop != nullptr && stop->requested() != 0) {
      ending = ProcessResult::End::Stopped;
      break;
    }
    const int left = posix::msUntil(deadline);
    if (left <= 0) {
      ending = ProcessResult::End::TimedOut;
      break;
    }
    // Its end is looked at often: a child that keeps the output open must
    // not keep its parent's end from being seen.
    if (out[0] < 0 && leaderEnded(pid)) break;
    pollfd fds[3] = {{out[0], POLLIN, 0},
                     {in[1], POLLOUT, 0},
                     {stop != nullptr ? static_cast<int>(stop->wakeHandle()) : -1, POLLIN, 0}};
    ::poll(fds, 3, left < 20 ? left : 20);
    if (out[0] >= 0 && fds[0].revents != 0) drain();
    if (in[1] >= 0 && fds[1].revents != 0) {
      const ssize_t n =
          ::write(in[1], request.input.data() + written, request.input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A program that does not read its input has closed it: that is its right.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == request.input.size())
        closeFd(in[1]);
    }
    if (out[0] >= 0 && leaderEnded(pid)) {
      // Whatever it wrote before its end is there now; a child may hold the pipe on.
      drain();
      break;
    }
  }
  // Its children go with it, whichever way it ended.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  closeFd(in[1]);
  closeFd(out[0]);
  result.end = ending;
  if (ending == ProcessResult::End::Exited) {
    if (WIFSIGNALED(status)) {
      result.end = ProcessResult::End::Signalled;
      result.code = WTERMSIG(status);
    } else {
      result.code = WEXITSTATUS(status);
    }
  }
  return result;
}

}  // namespace platform
