// The events file (--events FILE) on the real system: the same care as the
// record file at its open (a file, or a pipe that a program reads; never a
// device) and by its name when it is rotated, and events that cannot be
// written (a full disk, a reader that went away, standard output gone) said
// once and never left half a line.
#include "record/events_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/posix_platform.h"
#include "test_support.h"
#include "ui/output.h"

using platform::PosixPlatform;
using record::EventsLog;
using record::StationEvent;

namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

StationEvent present(long long unit) {
  StationEvent e;
  e.kind = StationEvent::Kind::Present;
  e.timeMs = 1'798'058'751'123;
  e.slot = "A1";
  e.unit = unit;
  e.port = "/dev/ttyUSB0";
  return e;
}

class EventsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = posix_test::scratchDir("baseloader-events");
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(std::filesystem::create_directories(dir_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  PosixPlatform os_;
  std::string dir_;
  std::string out_, err_;
  ui::CapturedOutput output_{out_, err_};
};

// What FILE may be, as for the record: a file is made or appended to, a pipe
// a program reads is written into; a FIFO that no program reads, a folder, a
// terminal and every other device are refused at once, with the reason.
TEST_F(EventsFile, OpensWhatTheRecordOpens) {
  const std::string unread = dir_ + "/unread.fifo", read = dir_ + "/read.fifo";
  ASSERT_EQ(::mkfifo(unread.c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(read.c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/full", (dir_ + "/full.jsonl").c_str()), 0);
  const int reader = ::open(read.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  posix_test::Pty pty;
  ASSERT_TRUE(pty.open());
  std::ofstream(dir_ + "/old.jsonl") << "{\"old\":1}";
  const struct {
    std::string path;
    const char* error;  // empty: opened
  } cases[] = {
      {dir_ + "/new.jsonl", ""},
      {dir_ + "/old.jsonl", ""},
      {read, ""},
      {unread, "it is a FIFO that no program reads"},
      {dir_ + "/full.jsonl", "it is a device (a terminal, a serial port or the like), not a file"},
      {"/dev/null", "it is a device (a terminal, a serial port or the like), not a file"},
      {pty.path, "it is a device (a terminal, a serial port or the like), not a file"},
      {dir_, "it is a folder, not a file"},
      {dir_ + "/no/such/folder/e.jsonl", "No such file or directory"},
  };
  std::string line;  // the event, as each log that opened wrote it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EventsLog log(os_, output_);
    std::string error;
    EXPECT_EQ(log.open(c.path, "r", error), *c.error == '\0');
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(log.isOpen(), *c.error == '\0');
    if (log.isOpen()) {
      EXPECT_TRUE(log.write(present(1)));
      line = log.line(present(1));
    }
  }
  EXPECT_EQ(readText(dir_ + "/new.jsonl"), line);
  // Another program's last line without its newline stays a line of its own.
  EXPECT_EQ(readText(dir_ + "/old.jsonl"), "{\"old\":1}\n" + line);
  char got[4096] = {};
  EXPECT_GT(::read(reader, got, sizeof got - 1), 0);
  EXPECT_EQ(std::string(got), line);
  ::close(reader);
  EXPECT_EQ(err_, "");
}

// A station's software that reads the events through a pipe and goes away:
// the next event is lost, said once on standard error, and the station goes
// on (no SIGPIPE ends it).
TEST_F(EventsFile, AReaderThatGoesAway) {
  const std::string fifo = dir_ + "/events.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EventsLog log(os_, output_);
  std::string error;
  ASSERT_TRUE(log.open(fifo, "r", error)) << error;
  EXPECT_TRUE(log.write(present(1)));
  ::close(reader);
  EXPECT_FALSE(log.write(present(2)));
  EXPECT_FALSE(log.write(present(3)));
  EXPECT_EQ(log.lost(), 2);
  EXPECT_EQ(err_, "An event could not be written to \"" + fifo +
                      "\": Broken pipe; events from here on may be missing.\n");
}

// A disk that fills while the station runs: the events that fit are whole
// lines, the file never ends in part of one, and the loss is said once.
// The small file system is mounted only in the mount namespace that
// tests/private-lock-folder.sh made for these tests.
TEST_F(EventsFile, AFullDiskLeavesWholeLinesAndSaysSoOnce) {
  if (readText("/proc/self/mounts").find("baseloader-test-") == std::string::npos)
    GTEST_SKIP() << "needs the mount namespace of tests/private-lock-folder.sh";
  const std::string disk = dir_ + "/disk";
  ASSERT_TRUE(std::filesystem::create_directory(disk));
  ASSERT_EQ(::mount("none", disk.c_str(), "tmpfs", 0, "size=8k"), 0) << std::strerror(errno);
  const std::string path = disk + "/events.jsonl";
  {
    EventsLog log(os_, output_);
    std::string error;
    ASSERT_TRUE(log.open(path, "r", error)) << error;
    int written = 0, lost = 0;
    for (long long unit = 1; unit <= 200; ++unit) (log.write(present(unit)) ? written : lost)++;
    EXPECT_GT(written, 0);
    EXPECT_GT(lost, 0) << "every event fit: the case shows nothing";
    EXPECT_EQ(log.lost(), lost);
    const std::string text = readText(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the file ends in part of an event";
    std::size_t lines = 0;
    for (std::size_t at = 0; at < text.size(); ++lines) {
      const std::size_t end = text.find('\n', at);
      EXPECT_FALSE(nlohmann::json::parse(text.substr(at, end - at), nullptr, false).is_discarded());
      at = end + 1;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(written));
    const std::string said = "An event could not be written to \"" + path + "\": ";
    EXPECT_EQ(err_.rfind(said, 0), 0u) << err_;
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
  }
  EXPECT_EQ(::umount(disk.c_str()), 0) << std::strerror(errno);
}

// --events - when standard output is gone (a closed pipe) or full: the
// write's failure is seen, not lost in stdio's buffer. In a child, whose
// standard output the case may take.
TEST_F(EventsFile, StandardOutputThatCannotBeWritten) {
  const struct {
    const char* name;
    const char* error;
  } cases[] = {{"a pipe that no one reads", "Broken pipe"},
               {"/dev/full", "No space left on device"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string said = dir_ + "/stderr";
    const posix_test::ChildResult r = posix_test::runChild(
        [&] {
          int fd = -1;
          if (std::string(c.name) == "/dev/full") {
            fd = ::open("/dev/full", O_WRONLY);
          } else {
            int ends[2];
            if (::pipe(ends) != 0) return 90;
            ::close(ends[0]);
            fd = ends[1];
          }
          const int err = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          if (fd < 0 || err < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0)
            return 91;
          PosixPlatform os;  // as the program has it: no SIGPIPE
          ui::StandardOutput output;
          EventsLog log(os, output);
          std::string error;
          if (!log.open("-", "r", error)) return 92;
          if (log.write(present(1)) || log.write(present(2))) return 93;
          return log.lost() == 2 ? 0 : 94;
        },
        10000);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(readText(said), std::string("An event could not be written to standard output: ") +
                                  c.error + "; events from here on may be missing.\n");
  }
}

// Fills a pipe until it takes no more; its descriptor is left as it was.
void fillPipe(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string block(4096, '#');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::fcntl(fd, F_SETFL, flags);
}

// Everything the pipe holds now; what is not the filler.
std::string drainPipe(int fd) {
  std::string text;
  char got[65536];
  for (ssize_t n; (n = ::read(fd, got, sizeof got)) > 0;) text.append(got, n);
  text.erase(0, text.find_first_not_of('#'));
  return text;
}

// A station's events through the output queue into a FIFO whose reader has
// stopped: no write waits, nothing is lost once it reads again, and a
// reader that goes away is said once.
TEST_F(EventsFile, AReaderThatStopsAndResumesThroughTheQueue) {
  const std::string fifo = dir_ + "/events.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  {
    const int fill = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fill, 0);
    fillPipe(fill);
    ::close(fill);
  }
  ui::QueuedOutput queued(output_);
  EventsLog log(os_, queued);
  std::string error;
  ASSERT_TRUE(log.open(fifo, "r", error)) << error;
  log.queueThrough(&queued);
  std::string all;
  for (int unit = 1; unit <= 50; ++unit) {
    EXPECT_TRUE(log.write(present(unit)));
    all += log.line(present(unit));
  }
  EXPECT_FALSE(queued.flush(100)) << "nothing goes while nobody reads";
  std::string got = drainPipe(reader);
  ASSERT_TRUE(queued.flush(20000));
  got += drainPipe(reader);
  EXPECT_EQ(got, all);
  ::close(reader);
  EXPECT_TRUE(log.write(present(51))) << "queued; its loss is found by the writer";
  queued.finish();
  EXPECT_EQ(log.lost(), 1);
  EXPECT_EQ(err_, "An event could not be written to \"" + fifo +
                      "\": Broken pipe; events from here on may be missing.\n");
}

// The events file by its name, written directly or through the queue: one
// removed or rotated gets the later events under the name it has now; one
// that cannot be made anew loses them, said once.
TEST_F(EventsFile, EachEventGoesToTheFileThatHasTheNameNow) {
  namespace fs = std::filesystem;
  const std::string file = dir_ + "/e.jsonl", old = file + ".1";
  const struct {
    const char* name;
    std::function<void()> between;  // after unit 1's event
    std::vector<long long> named, rotated;
    bool lost;
  } cases[] = {
      {"removed", [&] { fs::remove(file); }, {2, 3}, {}, false},
      {"rotated",
       [&] {
         fs::rename(file, old);
         std::ofstream{file};
       },
       {2, 3},
       {1},
       false},
      {"a folder in its place",
       [&] {
         fs::remove(file);
         fs::create_directory(file);
       },
       {},
       {},
       true},
  };
  auto unitsIn = [](const std::string& path) {
    std::vector<long long> units;
    std::istringstream in(fs::is_regular_file(path) ? readText(path) : "");
    for (std::string line; std::getline(in, line);)
      units.push_back(nlohmann::json::parse(line).at("unit").get<long long>());
    return units;
  };
  for (const bool queue : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (queue ? ", through the queue" : ""));
      fs::remove_all(file);
      fs::remove(old);
      err_.clear();
      ui::QueuedOutput queued(output_);
      EventsLog log(os_, queue ? static_cast<ui::Output&>(queued) : output_);
      std::string error;
      ASSERT_TRUE(log.open(file, "r", error)) << error;
      if (queue) log.queueThrough(&queued);
      for (long long unit = 1; unit <= 3; ++unit) {
        if (queue) {
          ASSERT_TRUE(queued.flush(20000));
        }
        if (unit == 2) c.between();
        log.write(present(unit));
      }
      queued.finish();
      EXPECT_EQ(unitsIn(file), c.named);
      EXPECT_EQ(unitsIn(old), c.rotated);
      EXPECT_EQ(log.lost(), c.lost ? 2 : 0);
      EXPECT_EQ(err_, c.lost ? "An event could not be written to \"" + file +
                                   "\": the file was removed or renamed, and could not be "
                                   "opened anew: it is a folder, not a file; events from here on "
                                   "may be missing.\n"
                             : "");
    }
  }
}

// Standard output a pipe that nobody reads: a write waits no longer than
// asked and writes nothing; once the pipe has room again, it goes.
TEST(StandardStreams, AWriteWaitsNoLongerThanAsked) {
  const posix_test::ChildResult r = posix_test::runChild(
      [] {
        int ends[2];
        if (::pipe(ends) != 0) return 90;
        fillPipe(ends[1]);
        if (::dup2(ends[1], STDOUT_FILENO) < 0) return 91;
        PosixPlatform os;
        std::string error;
        if (os.writeStandard(platform::StandardStream::Out, "line\n", 50, error) != 0) return 92;
        char got[65536];
        if (::read(ends[0], got, sizeof got) <= 0) return 93;
        if (os.writeStandard(platform::StandardStream::Out, "line\n", 50, error) != 5) return 94;
        return 0;
      },
      10000);
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0);
}

}  // namespace
