// The far end of a COM port for a Windows program under Wine: makes a
// pseudo-terminal, links it as $WINEPREFIX/dosdevices/comN, runs the given
// command, and answers platform_smoke's one-byte commands until it exits.
// Usage: serial_peer WINEPREFIX N command args...
// Exits with the command's exit code (125 when the peer itself fails).
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kPeerFailed = 125;

void writeAll(int fd, const std::uint8_t* bytes, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, bytes, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    bytes += w;
    n -= static_cast<std::size_t>(w);
  }
}

void serve(int master, std::vector<std::uint8_t>& echo, std::size_t& echoLeft, std::uint8_t byte) {
  if (echoLeft > 0) {
    echo.push_back(byte);
    if (--echoLeft == 0) {
      writeAll(master, echo.data(), echo.size());
      echo.clear();
    }
    return;
  }
  switch (byte) {
    case 'B': {
      const std::uint8_t reply[] = {0x07, 0x80, 0x01, 0x02, 0x00, 0x00, 0x8a};
      writeAll(master, reply, sizeof reply);
      break;
    }
    case 'S': {
      const std::uint8_t reply[] = {0x07, 0x80, 0x02, 0x01, 0x00, 0x00, 0x8a};
      writeAll(master, reply, 3);
      usleep(10000);
      writeAll(master, reply + 3, 4);
      break;
    }
    case 'E':
      echoLeft = 256;
      break;
    case 'P': {
      std::uint8_t junk[50];
      std::memset(junk, 0x55, sizeof junk);
      writeAll(master, junk, sizeof junk);
      break;
    }
    default:
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: serial_peer WINEPREFIX N command args...\n");
    return kPeerFailed;
  }
  const std::string link = std::string(argv[1]) + "/dosdevices/com" + argv[2];

  // The line must be this process's controlling terminal, or Wine's server
  // may take it as its own and a 0x03 on the line would signal it.
  if (setsid() < 0) {
    const pid_t child = fork();
    if (child < 0) return kPeerFailed;
    if (child > 0) {
      int status = 0;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : kPeerFailed;
    }
    if (setsid() < 0) return kPeerFailed;
  }
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return kPeerFailed;
  const char* slaveName = ptsname(master);
  const int slave = slaveName != nullptr ? open(slaveName, O_RDWR) : -1;
  if (slave < 0) return kPeerFailed;
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  if (ioctl(slave, TIOCSCTTY, 0) != 0) {
    std::perror("serial_peer: TIOCSCTTY");
    return kPeerFailed;
  }

  unlink(link.c_str());
  if (symlink(slaveName, link.c_str()) != 0) {
    std::perror(("serial_peer: " + link).c_str());
    return kPeerFailed;
  }

  const pid_t child = fork();
  if (child < 0) return kPeerFailed;
  if (child == 0) {
    close(master);
    close(slave);
    setsid();  // the program under test gets no controlling terminal
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    execvp(argv[3], argv + 3);
    std::perror("serial_peer: exec");
    _exit(127);
  }

  std::vector<std::uint8_t> echo;
  std::size_t echoLeft = 0;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 20) > 0 && (p.revents & POLLIN) != 0) {
      std::uint8_t bytes[512];
      const ssize_t n = ::read(master, bytes, sizeof bytes);
      for (ssize_t i = 0; i < n; ++i) serve(master, echo, echoLeft, bytes[i]);
    }
  }
  unlink(link.c_str());
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  std::fprintf(stderr, "serial_peer: command ended by signal %d\n", WTERMSIG(status));
  return kPeerFailed;
}
