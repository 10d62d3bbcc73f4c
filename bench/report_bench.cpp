// baseloader-report on 1,000,000 records: its wall time and peak memory
// against the goals (under 3 s, under 64 MB). The records are written to a
// temporary file first (about 460 MB, removed after) as a line writes them:
// 8 stations of 16 ports, 500 blocks a load about 26 s apart on each port,
// three images, 3% failures, some retries, and a few damaged lines.
// usage: report_bench BASELOADER_REPORT [RECORDS [HOSTS [PORTS [text]]]]
//        report_bench --write FILE RECORDS HOSTS PORTS   (the records only, kept)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// Integer division alone makes the UTC stamp: 90061007 ms is day 1 and 3661 s, so
// 2026-12-02T01:01:01.007Z. The month is fixed, so ms must stay under 31 days.
std::string iso(long long ms) {
  const long long s = ms / 1000;
  const long long days = s / 86400;
  // Records within December 2026 (day 0 is 2026-12-01).
  char text[40];
  std::snprintf(text, sizeof text, "2026-12-%02lldT%02lld:%02lld:%02lld.%03lldZ", 1 + days,
                s / 3600 % 24, s / 60 % 60, s % 60, ms % 1000);
  return text;
}

// write may take only part of the text, so `at` moves on by what was taken and the rest is offered
// again. An error or a count of zero gives false; empty text succeeds without a call.
bool writeAll(int fd, const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

const char* const kImages[] = {"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                               "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752",
                               "fd61a03af4f77d870fc21e05e7e80678095c92d808cfb3b5c279ee04c74aca13"};

// Writes `records` records (and a damaged line every 100,000) to fd, of
// `hosts` stations of `ports` ports each.
bool writeRecords(int fd, long records, long hosts, long ports) {
  std::string buffer;
  buffer.reserve(1 << 20);
  unsigned long long seed = 12345;
  // A linear congruential generator with a fixed seed, so the same arguments give the same file
  // and runs can be compared. The shift drops the low bits, which repeat soonest, and leaves a
  // value under 2^31.
  auto random = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>(seed >> 33);
  };
  for (long i = 0; i < records; ++i) {
    // The station turns fastest, then the port, then the round: with 8 stations of 16 ports,
    // record 130 is station 2, port 0, round 1.
    const int host = static_cast<int>(i % hosts);
    const int port = static_cast<int>(i / hosts % ports);
    const long round = i / (hosts * ports);
    // A round of 26500 ms outlasts the largest jitter plus the longest ordinary load, 199 + 25700
    // + 5 * 52 + 299 = 26458, so ordinary loads on one port don't overlap.
    const long long start = round * 26500LL + host * 700LL + port * 13LL + (random() % 200);
    // One roll settles both: under 900 no retries, 900 to 969 loaded with 0 to 5 retries, 970 and
    // up failed.
    const unsigned roll = random() % 1000;
    const int retries = roll < 900 ? 0 : static_cast<int>(random() % 6);
    const bool failed = roll >= 970;
    const long long load =
        25700 + retries * 52 + (random() % 300) + (port == 7 && host == 3 ? 9000 : 0);
    // The images follow one another by thirds of the rounds. With 1,000,000 records on 128 ports
    // the divisor is 7813: round 2604 gives 0, 2605 gives 1, 7812 gives 2. The + 1 keeps the index
    // under 3 and the divisor above 0.
    const char* image = kImages[round * 3 / (records / (hosts * ports) + 1)];
    char line[1024];
    // A failed load's numbers agree with its reason: 328 blocks accepted, then 100 requests for
    // the next one, the first and 99 retries.
    std::snprintf(
        line, sizeof line,
        R"({"schema":1,"tool":"baseloader","version":"1.0.0","host":"bench-%d","start":"%s","end":"%s","port":"COM%d","device":"\\\\.\\COM%d","mode":"fast","image_bytes":32000,"image_blocks":500,"image_sha256":"%s","result":"%s","exit_code":%d,"ack_code":%s,"ack_text":%s,"stopped_block":%s,"blocks_accepted":%d,"requests_sent":%d,"retries":%d,"reason":%s})"
        "\n",
        host, iso(start).c_str(), iso(start + (failed ? load / 3 : load)).c_str(), port + 3,
        port + 3, image, failed ? "transfer-failed" : "loaded", failed ? 2 : 0,
        failed ? "null" : "0", failed ? "null" : "\"Ok\"", failed ? "171" : "null",
        failed ? 328 : 500, (failed ? 329 : 500) + retries + (failed ? 99 : 0),
        retries + (failed ? 99 : 0),
        failed ? "\"No valid reply to block 171 in 100 tries: the bytes that came back had a "
                 "wrong length or checksum.\""
               : "null");
    buffer += line;
    // This line is cut inside a string and comes on top of the good record, so the file still
    // holds `records` good ones. main counts on the same interval for its expected number of
    // damaged lines.
    if (i % 100000 == 99999) buffer += "{\"schema\":1,\"tool\":\"baseloader\",\"host\":\"bench-\n";
    if (buffer.size() > (1 << 20) - 1024) {
      if (!writeAll(fd, buffer)) return false;
      buffer.clear();
    }
  }
  return writeAll(fd, buffer);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: report_bench BASELOADER_REPORT [RECORDS [HOSTS [PORTS]]]\n");
    return 64;
  }
  if (argc == 6 && std::strcmp(argv[1], "--write") == 0) {
    const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // At least one station and one port, since writeRecords divides by both.
    const bool ok =
        fd >= 0 && writeRecords(fd, std::atol(argv[3]), std::max(1L, std::atol(argv[4])),
                                std::max(1L, std::atol(argv[5])));
    return ok && close(fd) == 0 ? 0 : 1;
  }
  const long records = argc > 2 ? std::atol(argv[2]) : 1000000;
  const long hosts = argc > 3 ? std::max(1L, std::atol(argv[3])) : 8;
  const long ports = argc > 4 ? std::max(1L, std::atol(argv[4])) : 16;
  // "text": the report as text only, without the JSON and the page.
  const bool textOnly = argc > 5 && std::strcmp(argv[5], "text") == 0;
  char path[] = "/tmp/report-bench.XXXXXX";
  const int file = mkstemp(path);
  if (file < 0) return 1;
  const bool written = writeRecords(file, records, hosts, ports) && close(file) == 0;
  int out[2];
  if (!written || pipe(out) != 0) {
    unlink(path);
    return 1;
  }
  const auto began = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    if (textOnly)
      execl(argv[1], argv[1], path, static_cast<char*>(nullptr));
    else
      execl(argv[1], argv[1], "--json", "--html", "/dev/null", path, static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent's write end must go, or the read loop below would never see the end of the output.
  close(out[1]);
  std::string report;
  char buf[65536];
  // Read to the end before waiting: a child with more output than the pipe holds would block, and
  // the wait with it.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    report.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this one child, so the time and memory spent writing the records stay
  // out of the CPU figure.
  wait4(child, &status, 0, &usage);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  unlink(path);
  // Linux gives ru_maxrss in KiB.
  const double peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;

  // With exceptions off, output that is not JSON gives a discarded value, which is tested before
  // any key is read.
  const nlohmann::json j = nlohmann::json::parse(report, nullptr, false);
  const bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const long damaged = records / 100000;
  // Speed counts only with a full result: for 1,000,000 records, exactly that many units and 10
  // lines left out.
  const bool counted =
      !j.is_discarded() && j["totals"]["units"] == records && j["lines"]["left_out"] == damaged;
  std::printf(
      "baseloader-report: %ld records (%ld damaged lines) in %.2f s wall, %.2f s CPU, "
      "peak memory %.1f MB\n",
      records, damaged, seconds, cpu, peakMb);
  if (!j.is_discarded())
    std::printf("  %s units, %s loaded, %zu slots, %zu slots to look at\n",
                j["totals"]["units"].dump().c_str(), j["totals"]["loaded"].dump().c_str(),
                j["slots"].size(), j["slots_to_look_at"].size());
  const bool fast = seconds < 3.0;
  const bool small = peakMb < 64.0;
  std::printf("  goals: under 3 s %s, under 64 MB %s, every record counted %s\n",
              fast ? "met" : "MISSED", small ? "met" : "MISSED", counted ? "yes" : "NO");
  return exited && counted && fast && small ? 0 : 1;
}
