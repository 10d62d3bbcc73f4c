/*
 * Runs child programs with bounded waits, captures what they print, and builds sample inputs and
 * the transcripts to compare against. A Process is launched by start(), may then be read with
 * readLine() or signalled, and is finished by wait(), which reaps the child and returns its
 * output, exit status and times. readLine() and wait() both pull the pipes through drain() into
 * the same two buffers, so a line taken by readLine() is absent from wait()'s result.
 * Config::get() supplies environment settings, read once per test process.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace e2e {

std::uint64_t nowMs() {
  using namespace std::chrono;
  // The steady clock ignores changes of the system time, so deadlines hold; only differences
  // between two results mean anything.
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

namespace {

// Splits on whitespace alone: quotes are not understood, so no word can contain a space. An unset
// variable (null) gives an empty list.
std::vector<std::string> splitWords(const char* text) {
  std::vector<std::string> words;
  std::istringstream in(text == nullptr ? "" : text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string crlfToLf(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only a CR directly before an LF is dropped. A lone CR stays, because the transcripts contain
    // it after each spinner character.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

}  // namespace

const Config& Config::get() {
  static const Config setup = [] {
    Config s;
    s.loaderCommand = splitWords(std::getenv("BASELOADER_CMD"));
    if (s.loaderCommand.empty()) s.loaderCommand = {BASELOADER_PATH};
    const char* mode = std::getenv("BASELOADER_PORT_MODE");
    if (mode != nullptr && std::strncmp(mode, "com:", 4) == 0) {
      s.comMode = true;
      // The number follows the four characters of the prefix: "com:5" gives 5.
      s.firstCom = std::atoi(mode + 4);
      const char* prefix = std::getenv("WINEPREFIX");
      const char* home = std::getenv("HOME");
      s.winePrefix = prefix != nullptr ? prefix : std::string(home ? home : "") + "/.wine";
    }
    s.simExtra = splitWords(std::getenv("BASELOADER_SIM_ARGS"));
    return s;
  }();
  return setup;
}

Process::~Process() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

bool Process::start(const std::vector<std::string>& argv, const std::string& dir,
                    const std::string& errFile, const std::string& inFile) {
  int outPipe[2], errPipe[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends out of the executed program; the copies dup2 makes on 0, 1
  // and 2 do not inherit the flag.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return false;
  if (errFile.empty() && pipe2(errPipe, O_CLOEXEC) != 0) return false;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  startMs_ = nowMs();
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    const int in = open(inFile.empty() ? "/dev/null" : inFile.c_str(), O_RDONLY);
    const int err =
        errFile.empty() ? errPipe[1] : open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The files are opened before chdir, so relative errFile and inFile names resolve in the
    // parent's folder, not in dir.
    if (in < 0 || err < 0 || dup2(in, 0) < 0 || dup2(outPipe[1], 1) < 0 || dup2(err, 2) < 0 ||
        chdir(dir.c_str()) != 0)
      _exit(126);
    execvp(args[0], args.data());
    _exit(127);
  }
  // While the parent held its own write end, the read end could never report end of file.
  close(outPipe[1]);
  out_ = outPipe[0];
  fcntl(out_, F_SETFL, O_NONBLOCK);
  if (errPipe[1] >= 0) {
    close(errPipe[1]);
    err_ = errPipe[0];
    fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  return true;
}

// Reads what the pipes hold; with `block`, waits for data up to untilMs.
void Process::drain(bool block, std::uint64_t untilMs) {
  pollfd fds[2];
  int n = 0;
  if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
  if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
  if (n == 0) return;
  const std::uint64_t now = nowMs();
  // Each poll lasts at most 20 ms, so wait() gets back to checking the child even when it prints
  // nothing.
  const int wait =
      block && untilMs > now ? static_cast<int>(std::min<std::uint64_t>(untilMs - now, 20)) : 0;
  if (poll(fds, static_cast<nfds_t>(n), wait) <= 0) return;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    // A reference to the member, so that closing at end of file also marks the pipe as gone for
    // later calls.
    int& fd = fds[i].fd == out_ ? out_ : err_;
    std::string& text = fds[i].fd == out_ ? outText_ : errText_;
    char buf[8192];
    while (true) {
      const ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) {
        text.append(buf, static_cast<std::size_t>(got));
        continue;
      }
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(fd);
        fd = -1;
      }
      break;
    }
  }
}

// Returns an empty string on timeout or end of output, just as for a blank line. An unfinished
// line stays buffered for wait().
std::string Process::readLine(std::uint64_t timeoutMs) {
  const std::uint64_t until = nowMs() + timeoutMs;
  while (true) {
    const auto lf = outText_.find('\n');
    if (lf != std::string::npos) {
      std::string line = outText_.substr(0, lf);
      outText_.erase(0, lf + 1);
      return line;
    }
    if (out_ < 0 || nowMs() >= until) return {};
    drain(true, until);
  }
}

RunResult Process::wait(std::uint64_t timeoutMs) {
  RunResult r;
  const std::uint64_t until = nowMs() + timeoutMs;
  int status = 0;
  rusage usage{};
  while (pid_ > 0) {
    // A child that leaves a helper holding our pipes (as wine may) still
    // ends the wait: the pipes are only drained, never waited for.
    drain(true, until);
    const pid_t done = wait4(pid_, &status, WNOHANG, &usage);
    if (done == pid_) break;
    if (nowMs() >= until) {
      r.timedOut = true;
      kill(pid_, SIGKILL);
      wait4(pid_, &status, 0, &usage);
      break;
    }
  }
  // Still positive only if the child was reaped above. Clearing it keeps the destructor and
  // signal() from hitting an unrelated process that reuses the number.
  if (pid_ > 0) {
    r.wallMs = static_cast<double>(nowMs() - startMs_);
    pid_ = -1;
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.cpuMs = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  }
  // Output may still sit in the pipes after the exit. Five short passes bound this even if another
  // process keeps them open.
  for (int i = 0; i < 5 && (out_ >= 0 || err_ >= 0); ++i) drain(true, nowMs() + 20);
  r.out = crlfToLf(outText_);
  r.err = errText_;
  outText_.clear();
  errText_.clear();
  return r;
}

void Process::signal(int sig) const {
  // The guard matters: kill with -1 would signal every process the user may signal.
  if (pid_ > 0) kill(pid_, sig);
}

// The same count and seed always give the same bytes. The first ten are fixed, so samples that
// short are equal for all seeds.
Bytes sampleBytes(std::size_t count, std::uint32_t seed) {
  Bytes b(count);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < count; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<std::uint8_t>(x >> 16);
  }
  const std::uint8_t special[] = {0x03, 0x04, 0x0A, 0x0D, 0x11, 0x13, 0x1A, 0x7F, 0xFF, 0x00};
  for (std::size_t i = 0; i < count && i < std::size(special); ++i) b[i] = special[i];
  return b;
}

// The first two bytes hold the footer's offset, low byte first. A 100-byte header gives 102,
// stored as 102, 0; with a 50-byte footer the image is 152 bytes. An empty part becomes two zero
// bytes.
Bytes mergedImage(const Bytes& header, const Bytes& footer) {
  const Bytes h = header.empty() ? Bytes{0, 0} : header;
  const Bytes f = footer.empty() ? Bytes{0, 0} : footer;
  const std::size_t offset = h.size() + 2;
  Bytes image = {static_cast<std::uint8_t>(offset & 0xFF),
                 static_cast<std::uint8_t>((offset >> 8) & 0xFF)};
  image.insert(image.end(), h.begin(), h.end());
  image.insert(image.end(), f.begin(), f.end());
  return image;
}

std::string successTranscript(std::size_t imageBytes, const std::vector<int>& tries) {
  static const char spinner[] = "/-\\|";
  // Rounds up: 152 bytes give (152 + 63) / 64 = 3 blocks, printed as 2, 1, 0. Blocks beyond the
  // end of tries count as 0.
  const std::size_t blocks = (imageBytes + 63) / 64;
  std::string out = std::to_string(imageBytes) + " bytes\n" + std::to_string(blocks) + " blocks\n";
  for (std::size_t i = 0; i < blocks; ++i) {
    out += "Block " + std::to_string(blocks - 1 - i) + "\n";
    out += spinner[i % 4];
    out += "\rWrite code:0, try=" + std::to_string(i < tries.size() ? tries[i] : 0) + "\n";
  }
  return out + "Error code:0\nOk\nDone... Press any key\n";
}

std::vector<int> triesInOutput(const std::string& out, int status) {
  std::vector<int> tries;
  const std::string key = "Write code:" + std::to_string(status) + ", try=";
  for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1))
    tries.push_back(std::atoi(out.c_str() + at + key.size()));
  return tries;
}

bool writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

// A file that cannot be opened reads as empty, so callers cannot tell the two apart.
Bytes readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string readText(const std::string& path) {
  const Bytes b = readFile(path);
  return std::string(b.begin(), b.end());
}

}  // namespace e2e
