// A user at a console for a Windows program under Wine: runs the command on a
// pseudo-terminal (which Wine turns into the program's console), and once the
// program has printed MARKER, waits DELAY_MS and types KEYS.
// Usage: console_peer MARKER KEYS DELAY_MS command args...
// Relays the program's output without terminal escapes and exits with its
// exit code; 124 if it is still running after 60 s, 125 if the peer fails.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Wine's console draws with escape sequences; keep only the text.
std::string plainText(const std::string& raw) {
  std::string text;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
      i += 2;
      int count = 0;
      for (; i < raw.size() && !(raw[i] >= '@' && raw[i] <= '~'); ++i) {
        if (raw[i] >= '0' && raw[i] <= '9') count = count * 10 + (raw[i] - '0');
      }
      // A move right stands for the blanks it skips over.
      if (i < raw.size() && raw[i] == 'C') text.append(static_cast<std::size_t>(count), ' ');
    } else if (raw[i] == '\x1b' && i + 1 < raw.size()) {
      ++i;
    } else if (raw[i] != '\r') {
      text += raw[i];
    }
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: console_peer MARKER KEYS DELAY_MS command args...\n");
    return 125;
  }
  const std::string marker = argv[1];
  const std::string keys = argv[2];
  const int delayMs = std::atoi(argv[3]);

  int master = -1;
  const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  if (child < 0) return 125;
  if (child == 0) {
    execvp(argv[4], argv + 4);
    std::perror("console_peer: exec");
    _exit(127);
  }

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::string raw;
  bool typed = false;
  int status = 0;
  for (;;) {
    if (waitpid(child, &status, WNOHANG) == child) break;
    if (Clock::now() - start > std::chrono::seconds(60)) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      std::printf("%s\nconsole_peer: still running after 60 s\n", plainText(raw).c_str());
      return 124;
    }
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      char bytes[512];
      const ssize_t n = read(master, bytes, sizeof bytes);
      if (n > 0) raw.append(bytes, static_cast<std::size_t>(n));
    }
    if (!typed && plainText(raw).find(marker) != std::string::npos) {
      usleep(static_cast<useconds_t>(delayMs) * 1000);
      if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) return 125;
      typed = true;
    }
  }
  // Whatever is still buffered on the terminal.
  for (;;) {
    pollfd p{master, POLLIN, 0};
    char bytes[512];
    if (poll(&p, 1, 50) <= 0) break;
    const ssize_t n = read(master, bytes, sizeof bytes);
    if (n <= 0) break;
    raw.append(bytes, static_cast<std::size_t>(n));
  }
  std::fputs(plainText(raw).c_str(), stdout);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  std::fprintf(stderr, "console_peer: command ended by signal %d\n", WTERMSIG(status));
  return 125;
}
