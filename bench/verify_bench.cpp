// baseloader-report --verify on 1,000,000 chained records: its wall time
// against the goal (under 2 s), on the whole file and on one with a line
// changed in its middle (which must be named). The records, chained as the
// loader chains them, are written to a temporary file first (about 640 MB,
// removed after).
// usage: verify_bench BASELOADER_REPORT [RECORDS]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "record/chain.h"

namespace {

// A code of -1 stands for a run with no exit code of its own: the pipe failed or a signal ended
// the program.
struct Run {
  int code = -1;
  double seconds = 0;
  std::string out;
};

// Runs the program with its standard output in a pipe, reads that to the end, then waits. The time
// spans fork to exit, so it includes the program's start. Standard error is not captured.
Run verify(const char* program, const std::string& path) {
  Run run;
  int out[2];
  if (pipe(out) != 0) return run;
  const auto began = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(program, program, "--verify", path.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit leaves the stdio buffers copied from the parent
    // unflushed.
    _exit(127);
  }
  close(out[1]);
  char buf[65536];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    run.out.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: verify_bench BASELOADER_REPORT [RECORDS]\n");
    return 64;
  }
  const long records = argc > 2 ? std::atol(argv[2]) : 1000000;
  char path[] = "/tmp/verify-bench.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 1;
  std::FILE* file = fdopen(fd, "wb");
  // The first record has no line before it, so its `prev` is the hash of an empty line.
  std::string prev = chain::lineHash("");
  std::string line, error;
  const long middle = records / 2;
  bool written = file != nullptr;
  for (long i = 0; written && i < records; ++i) {
    char body[1024];
    std::snprintf(
        body, sizeof body,
        R"({"schema":1,"tool":"baseloader","version":"1.0.0","host":"bench-%ld","start":"2026-12-23T06:%02ld:%02ld.123Z","end":"2026-12-23T06:%02ld:%02ld.050Z","port":"/dev/ttyUSB%ld","device":"/dev/ttyUSB%ld","mode":"fast","image_bytes":32000,"image_blocks":500,"image_sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","result":"loaded","exit_code":0,"ack_code":0,"ack_text":"Ok","stopped_block":null,"blocks_accepted":500,"requests_sent":500,"retries":0,"reason":null,"slot":"S%ld","unit":%ld,"station_run":"5f0c2a7e9b1d4c3a","tags":{"lot":"2026-52"},"port_identity":{"by_path":["/dev/serial/by-path/pci-0000:00:14.0-usb-0:%ld:1.0-port0"],"vid":"0403","pid":"6001","serial":"A10K%04ld","location":"1-%ld:1.0"}})",
        i % 8, i / 60 % 60, i % 60, i / 60 % 60, i % 60, i % 16, i % 16, i % 16, i + 1, i % 16,
        i % 10000, i % 16);
    written = chain::chained(body, prev, nullptr, line, error);
    // The hash covers the finished line with its own `prev` but without the line feed, so it must
    // be taken before that is added.
    prev = chain::lineHash(line);
    line += '\n';
    written = written && std::fwrite(line.data(), 1, line.size(), file) == line.size();
  }
  // fclose stands first so that the file is closed even after a failed write. It also flushes the
  // last buffered bytes, so its result decides whether the file is complete before the program
  // reads it.
  written = file != nullptr && std::fclose(file) == 0 && written;
  if (!written) {
    unlink(path);
    return 1;
  }
  const Run whole = verify(argv[1], path);
  // One byte changed in the middle record, in place.
  const long line1 = middle + 1;
  {
    // "r+b" changes bytes in place; a "w" mode would empty the file.
    std::FILE* in = std::fopen(path, "r+b");
    char buf[1 << 16];
    long at = 0;
    long lines = 0;
    long offset = -1;
    // Finds the first byte of the middle line. `at` is the file offset of the buffer's start, so a
    // line may span two reads. The test comes before the line feed is counted: with middle 1 and
    // the first line feed at byte 700, the count becomes 1 there and the offset is 701.
    for (std::size_t n; offset < 0 && (n = std::fread(buf, 1, sizeof buf, in)) > 0;) {
      for (std::size_t k = 0; k < n && offset < 0; ++k) {
        if (lines == middle) offset = at + static_cast<long>(k);
        if (buf[k] == '\n') ++lines;
      }
      at += static_cast<long>(n);
    }
    // "schema":1 becomes "schema":2 in that line.
    std::fseek(in, offset + 10, SEEK_SET);
    std::fputc('2', in);
    std::fclose(in);
  }
  // The edited line still has its old `prev`, but the line after it now names a hash that no
  // longer fits. The program must trace that back to the edited line.
  const Run edited = verify(argv[1], path);
  unlink(path);
  const bool wholeOk = whole.code == 0 && whole.out.find("whole, " + std::to_string(records) +
                                                         " lines") != std::string::npos;
  const std::string named = std::string(path) + ":" + std::to_string(line1) + ": changed";
  // rfind from position 0 tests for a prefix, so the changed line must be the first thing printed,
  // and the exit code must be 1.
  const bool editOk = edited.code == 1 && edited.out.rfind(named, 0) == 0;
  std::printf(
      "baseloader-report --verify: %ld chained records in %.2f s (whole: %s), one line "
      "changed in %.2f s (named at line %ld: %s)\n",
      records, whole.seconds, wholeOk ? "yes" : "NO", edited.seconds, line1, editOk ? "yes" : "NO");
  // Both runs have to meet the goal, so finding a break may not cost more than 2 s either.
  const bool fast = whole.seconds < 2.0 && edited.seconds < 2.0;
  std::printf("  goal: under 2 s %s\n", fast ? "met" : "MISSED");
  if (!editOk) std::printf("  it said: %s", edited.out.c_str());
  return wholeOk && editOk && fast ? 0 : 1;
}
