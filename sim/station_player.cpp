/*
 * Rehearses a loading station: each slot gets a row of fresh simulated devices, each a child
 * process of this same program behind a link in the station folder. parseStationOptions splits the
 * command line into the station's own settings and words passed on to the devices, and runStation
 * hands the result to a Station. Its run() starts one thread per slot and stays in the calling
 * thread to watch the foreign device, the stop signals and the time limit. A slot thread plays its
 * units one by one: start the child, read its line's path, make the link, wait for the end, judge
 * the image it left. The threads share the running pids, the results and a stop flag; run() reads
 * the results only after joining them.
 */
#include "sim/station_player.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "sim/sim_core.h"

namespace sim {

namespace {

// Takes the whole text as a decimal number in min..max and leaves out untouched on failure. The
// empty text needs its own check, since strtol would stop at once on the terminating null and give
// 0.
bool toInt(const std::string& text, long min, long max, int& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  out = static_cast<int>(v);
  return true;
}

// SLOT or SLOT/UNIT; unit 0 without one.
bool slotAndUnit(const std::string& where, int& slot, int& unit) {
  // Without a slash, slash is npos and substr takes the whole text, so "2" sets only slot, while
  // "2/3" sets slot 2 and unit 3. "2/0" is refused: unit 0 stands for "none given" and cannot be
  // written out.
  const auto slash = where.find('/');
  return toInt(where.substr(0, slash), 1, 64, slot) &&
         (slash == std::string::npos || toInt(where.substr(slash + 1), 1, 100000, unit));
}

std::vector<std::string> splitWords(const std::string& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// Options a unit's device gets from the station itself, or that would make it
// something else than one fresh device.
bool deviceArgsAllowed(const std::vector<std::string>& args, std::string& error) {
  // The name is compared without its value, so "--out=x" is caught as well as "--out".
  for (const std::string& a : args) {
    const std::string name = a.substr(0, a.find('='));
    for (const char* reserved : {"--out", "--runs", "--size", "--help"}) {
      if (name == reserved) {
        error = name + " is the station's own for each unit";
        return false;
      }
    }
  }
  // A trial run of the device's own parser, with its result thrown away, so a bad device option
  // stops the station before any unit starts. The parser expects the program name first.
  std::vector<const char*> argv = {"baseloader-sim"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  Options ignored;
  return parseOptions(static_cast<int>(argv.size()), argv.data(), ignored, error);
}

// The name becomes one entry directly inside the station folder, so nothing that would lead to
// another folder may pass.
bool validName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

bool isStationCommand(int argc, const char* const* argv) {
  // 10 is the length of "--station=": the '=' is part of the comparison, so "--station-timeout"
  // alone does not choose station mode.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--station") == 0 || std::strncmp(argv[i], "--station=", 10) == 0)
      return true;
  return false;
}

// Fills o from the command line; on false, error holds the message. Callers pass an empty error,
// because the number options below tell a missing value from a bad one by whether error has been
// set.
bool parseStationOptions(int argc, const char* const* argv, StationOptions& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    std::string value;
    bool hasValue = false;
    // Only words starting with "--" are split, and at the first '=', so "--fault=2/1=--refuse 0:2"
    // gives the name "--fault" and the value "2/1=--refuse 0:2".
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    // Uses the value after '=' if there was one, else takes the next word and moves i past it, so
    // the loop does not read that word as an option.
    auto takeValue = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= argc) {
        error = name + " needs a value";
        return false;
      }
      value = argv[++i];
      return true;
    };
    auto bad = [&]() {
      error = "bad value for ";
      error += name;
      error += ": '";
      error += value;
      error += "'";
      return false;
    };
    if (name == "--help") {
      o.help = true;
    } else if (name == "--station") {
      if (!takeValue()) return false;
      if (value.empty()) return bad();
      o.dir = value;
    } else if (name == "--slots") {
      // A missing value has already set error in takeValue; bad() is only for a value that is
      // there but out of range or no number.
      if (!takeValue() || !toInt(value, 1, 64, o.slots)) return error.empty() ? bad() : false;
    } else if (name == "--units") {
      if (!takeValue() || !toInt(value, 1, 100000, o.units)) return error.empty() ? bad() : false;
    } else if (name == "--gap") {
      if (!takeValue() || !toInt(value, 0, 3600000, o.gapMs)) return error.empty() ? bad() : false;
    } else if (name == "--station-timeout") {
      if (!takeValue()) return false;
      char* end = nullptr;
      o.timeoutSec = std::strtod(value.c_str(), &end);
      // Written as !(x >= 0) so that NaN, which strtod can return and which fails every
      // comparison, is refused along with negative numbers. 0 passes and means no time limit in
      // run().
      if (value.empty() || *end != '\0' || !(o.timeoutSec >= 0)) return bad();
    } else if (name == "--tally") {
      if (!takeValue()) return false;
      if (value.empty()) return bad();
      o.tally = value;
    } else if (name == "--foreign") {
      if (!takeValue()) return false;
      // Names beginning with "slot" are kept for the units' links, which the foreign link must not
      // replace.
      if (!validName(value) || value.rfind("slot", 0) == 0) return bad();
      o.foreign = value;
    } else if (name == "--image") {
      if (!takeValue()) return false;
      if (value.empty()) return bad();
      o.image = value;
    } else if (name == "--scans") {
      if (!takeValue()) return false;
      if (value.empty()) return bad();
      o.scans = value;
    } else if (name == "--scan") {
      // SLOT/UNIT=LINE
      if (!takeValue()) return false;
      // The slash must come before the '='. With no slash, find gives npos, which is larger than
      // eq, so "2=A" is refused, as is "2=A/B". "2/1=A/B" passes as slot 2, unit 1, line "A/B". A
      // newline is refused because scan() ends each line with one, and one --scan must stay one
      // line.
      const auto eq = value.find('=');
      StationOptions::Scan scan;
      if (eq == std::string::npos || value.find('/') > eq ||
          !slotAndUnit(value.substr(0, eq), scan.slot, scan.unit) || scan.unit == 0 ||
          value.find('\n') != std::string::npos)
        return bad();
      scan.line = value.substr(eq + 1);
      o.scanLines.push_back(scan);
    } else if (name == "--fault") {
      // SLOT=OPTIONS or SLOT/UNIT=OPTIONS
      if (!takeValue()) return false;
      const auto eq = value.find('=');
      StationOptions::Fault f;
      if (eq == std::string::npos || !slotAndUnit(value.substr(0, eq), f.slot, f.unit))
        return bad();
      // Split at white space only, with no quoting: "--refuse 0:2" becomes two words, and a device
      // option's value cannot contain a space.
      f.args = splitWords(value.substr(eq + 1));
      if (f.args.empty()) return bad();
      if (!deviceArgsAllowed(f.args, error)) {
        error.insert(0, "--fault " + value + ": ");
        return false;
      }
      o.faults.push_back(f);
    } else {
      // Anything else is for every unit's device, with its value if it takes one.
      o.deviceArgs.emplace_back(argv[i]);
    }
  }
  // Help is accepted before the checks below, so it works without a folder or any other setting.
  if (o.help) return true;
  if (o.dir.empty()) {
    error = "--station needs a folder";
    return false;
  }
  if (!o.scanLines.empty() && o.scans.empty()) {
    error = "--scan needs --scans";
    return false;
  }
  // Slots and units are checked against the station's size only after the loop, since --slots and
  // --units may come after the --scan or --fault that depends on them.
  for (const StationOptions::Scan& scan : o.scanLines) {
    if (scan.slot > o.slots || scan.unit > o.units) {
      error = "--scan names slot " + std::to_string(scan.slot) + " unit " +
              std::to_string(scan.unit) + ", which the station does not have";
      return false;
    }
  }
  for (const StationOptions::Fault& f : o.faults) {
    if (f.slot > o.slots || f.unit > o.units) {
      error = "--fault names slot " + std::to_string(f.slot) +
              (f.unit > 0 ? " unit " + std::to_string(f.unit) : std::string()) +
              ", which the station does not have";
      return false;
    }
  }
  return deviceArgsAllowed(o.deviceArgs, error);
}

// The exit codes named here are the ones run() returns, plus 64, which the caller returns when
// parsing fails. Keep them in step.
const char* stationUsageText() {
  return "Usage: baseloader-sim --station DIR [--slots N] [--units M] [--gap MS]\n"
         "                      [--fault SLOT[/UNIT]=OPTIONS]... [--foreign NAME]\n"
         "                      [--image FILE] [--tally FILE] [--station-timeout SEC]\n"
         "                      [--scans OUT [--scan SLOT/UNIT=LINE]...]\n"
         "                      [DEVICE OPTIONS]\n"
         "Plays a loading station: links DIR/slot1 .. DIR/slotN each point, M times in\n"
         "turn, at a fresh pseudo-terminal with a fresh simulated device; after each\n"
         "unit's load the line hangs up, the link goes, and GAP ms later (default 200)\n"
         "the next unit appears. DIR/NAME (default foreign) points at a device that no\n"
         "slot names; the end says whether anything opened it. DEVICE OPTIONS go to\n"
         "every unit (see --help without --station); --fault adds OPTIONS (one word\n"
         "list, such as '--refuse 0:2') to every unit of SLOT, or to unit UNIT of it.\n"
         "With --image, a unit counts as loaded only when it holds those bytes.\n"
         "--scans writes each --scan LINE to OUT as its unit appears, as a scanner\n"
         "would type it (OUT: a station's standard input, a FIFO).\n"
         "--tally writes the tally as JSON. Exit: 0 every unit ended, 3 the foreign\n"
         "device was opened, 2 stopped by --station-timeout, 1 a station fault,\n"
         "64 bad usage, 128 + N stopped by signal N.\n";
}

// Builds one unit's option words in a fixed order: those for every device, then the faults for its
// whole slot, then those for this unit alone. With "--fault 2/3=B" and "--fault 2=A", slot 2 unit
// 3 gets A then B whatever their order on the command line, and unit 1 gets only A. Units count
// from 1, so the second pass never picks the slot-wide faults again.
std::vector<std::string> unitDeviceArgs(const StationOptions& o, int slot, int unit) {
  std::vector<std::string> args = o.deviceArgs;
  for (int pass = 0; pass < 2; ++pass)
    for (const StationOptions::Fault& f : o.faults)
      if (f.slot == slot && f.unit == (pass == 0 ? 0 : unit))
        args.insert(args.end(), f.args.begin(), f.args.end());
  return args;
}

namespace {

// Set by the handler, which does nothing else; run() sees it in its loop, calls stopAll there, and
// later builds the exit code from it.
volatile std::sig_atomic_t gStationSignal = 0;
void onStationSignal(int sig) { gStationSignal = sig; }

struct UnitResult {
  int slot = 0;
  int unit = 0;
  std::string pty;
  std::string result;  // loaded, failed, untouched, unfinished
  int accepted = 0;
  int tries = 0;
  int rejected = 0;
  // When its link was made and removed, in ms since the epoch (0: never).
  long long appearedMs = 0;
  long long removedMs = 0;
};

// Wall-clock time, so the tally can be compared with other programs' logs. Time limits use
// steady_clock instead, which clock changes do not move.
long long epochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One Station plays one run. While slot threads run, mutex_ guards pids_, results_, writes to
// scans_ and standard output. say, scan and stopAll lock it themselves, so none of them may be
// called with it held.
class Station {
 public:
  Station(const StationOptions& o, std::string self) : o_(o), self_(std::move(self)) {
    pids_.assign(static_cast<std::size_t>(o.slots), -1);
  }

  int run();

 private:
  void playSlot(int slot);
  bool playUnit(int slot, int unit, UnitResult& result);
  void say(const std::string& line);
  void stopAll();
  std::string linkPath(const std::string& name) const { return o_.dir + "/" + name; }
  bool makeLink(const std::string& target, const std::string& name);
  bool writeTally(bool foreignOpened) const;
  // The unit's --scan lines, written at once; false when they could not be.
  bool scan(int slot, int unit);

  // A reference, not a copy: the options must outlive the Station.
  const StationOptions& o_;
  std::string self_;
  std::string work_;  // each unit's received image
  // The bytes of --image, read before the slot threads start and only read by them afterwards;
  // empty without --image.
  std::vector<std::uint8_t> image_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Set once and never cleared. Atomic because the slot threads also test it without holding
  // mutex_.
  std::atomic<bool> stop_{false};
  std::atomic<bool> fault_{false};
  // Slot threads still playing; run()'s watch loop ends when it reaches 0.
  std::atomic<int> slotsLeft_{0};
  std::vector<pid_t> pids_;  // each slot's device now, under mutex_
  std::vector<UnitResult> results_;
  int scans_ = -1;  // --scans, under mutex_
};

bool Station::scan(int slot, int unit) {
  std::string text;
  for (const StationOptions::Scan& s : o_.scanLines)
    if (s.slot == slot && s.unit == unit) text += s.line + "\n";
  if (text.empty()) return true;
  // One write: a unit's lines never mix with another slot's.
  const std::lock_guard<std::mutex> lock(mutex_);
  // A short write counts as a failure as well, since part of a line would reach the reader as a
  // wrong scan.
  if (write(scans_, text.data(), text.size()) == static_cast<ssize_t>(text.size())) return true;
  std::fprintf(stderr, "baseloader-sim: cannot write the scans to %s: %s\n", o_.scans.c_str(),
               std::strerror(errno));
  return false;
}

void Station::say(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Flushed line by line, so whoever reads the output through a pipe learns of a unit while it is
  // present.
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

bool Station::makeLink(const std::string& target, const std::string& name) {
  // Made under a temporary name and renamed: a watcher never sees a link half made.
  const std::string tmp = linkPath("." + name + ".new");
  // Clears a leftover from an earlier run, as symlink fails when the name exists. The rename then
  // replaces a link of the final name in one step.
  unlink(tmp.c_str());
  if (symlink(target.c_str(), tmp.c_str()) != 0 ||
      rename(tmp.c_str(), linkPath(name).c_str()) != 0) {
    std::fprintf(stderr, "baseloader-sim: cannot make the link %s: %s\n", linkPath(name).c_str(),
                 std::strerror(errno));
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

void Station::stopAll() {
  // stop_ is set before the lock is taken. A slot thread that holds mutex_ to start a device
  // either sees stop_ and starts none, or has its pid in pids_ by the time the loop below runs.
  // Likewise a thread waiting out its gap either sees stop_ in its test or is already waiting when
  // notify_all comes.
  stop_ = true;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const pid_t pid : pids_)
    if (pid > 0) kill(pid, SIGTERM);
  wake_.notify_all();
}

// Plays one unit from start to end and fills r. Returns false for a station fault, which makes
// playSlot stop every slot; a load that failed, or a unit cut short by a stop, returns true.
bool Station::playUnit(int slot, int unit, UnitResult& r) {
  const std::string name = "slot" + std::to_string(slot);
  const std::string out = work_ + "/" + name + "-" + std::to_string(unit) + ".bin";
  std::vector<std::string> args = {self_};
  const std::vector<std::string> device = unitDeviceArgs(o_, slot, unit);
  args.insert(args.end(), device.begin(), device.end());
  args.insert(args.end(), {"--out", out});
  // argv and envp hold pointers into args, linkVariable and the environment, so those must stay
  // unchanged until execve. All of it is built before the fork: in the child of a process with
  // several threads, another thread may have held the allocator's lock, so the child must not
  // allocate.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The unit takes its link away itself as it hangs up, before its line is
  // gone: the number of a line that is gone goes to the next new one, maybe
  // another slot's, and a link left pointing there would lead to that unit.
  std::string linkVariable = std::string(kUnitLinkVariable) + "=" + linkPath(name);
  std::vector<char*> envp;
  // Leaves out an inherited setting of the link variable, so the device finds exactly one. The
  // test for '=' right after the name keeps longer names that merely begin the same way.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, kUnitLinkVariable, std::strlen(kUnitLinkVariable)) != 0 ||
        (*e)[std::strlen(kUnitLinkVariable)] != '=')
      envp.push_back(*e);
  envp.push_back(linkVariable.data());
  envp.push_back(nullptr);

  int pipeFds[2];
  // Close-on-exec matters because other slots fork at the same time: a device of another slot
  // holding this write end would keep the end of file from showing when this one exits. dup2 in
  // the child makes a copy without the flag.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  pid_t pid = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Testing stop_, forking and recording the pid happen under one lock, so stopAll cannot slip
    // in between and miss a device just started.
    if (!stop_) pid = fork();
    if (pid == 0) {
      // The station blocks its stop signals; the device must see them.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (dup2(pipeFds[1], 1) < 0) _exit(126);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    if (pid > 0) pids_[static_cast<std::size_t>(slot - 1)] = pid;
  }
  // The reading loop ends at end of file, which comes only when no write end is left open, this
  // one included.
  close(pipeFds[1]);
  if (pid < 0) {
    close(pipeFds[0]);
    r.result = "unfinished";
    // No child was started. After a stop that is expected and no fault; otherwise the fork failed,
    // and false reports it.
    return stop_.load();
  }

  // The device's first line is its line's path; the last its summary.
  std::string text;
  bool linked = false;
  bool ok = true;
  const auto startedAt = std::chrono::steady_clock::now();
  while (true) {
    pollfd pfd{pipeFds[0], POLLIN, 0};
    // Wakes at least every 100 ms even when the device prints nothing, so that the 10 second limit
    // for its first line is checked.
    const int ready = poll(&pfd, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      char buf[512];
      const ssize_t n = read(pipeFds[0], buf, sizeof buf);
      // End of file: the device has ended. After a SIGTERM below, the loop also goes on to this
      // point, so the summary can still be read.
      if (n == 0) break;
      if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    }
    if (!linked && text.find('\n') != std::string::npos) {
      r.pty = text.substr(0, text.find('\n'));
      // A first line that is not a path under /dev is no terminal, and nothing is linked to it.
      linked = r.pty.rfind("/dev/", 0) == 0 && makeLink(r.pty, name);
      if (linked) r.appearedMs = epochMs();
      if (!linked) {
        ok = false;
        kill(pid, SIGTERM);
      } else {
        say(name + " unit " + std::to_string(unit) + ": present at " + r.pty);
        // Scans are sent only once the link is in place, so a station acting on one finds the unit
        // there.
        if (!scan(slot, unit)) {
          ok = false;
          kill(pid, SIGTERM);
        }
      }
    }
    if (!linked && ok && std::chrono::steady_clock::now() - startedAt > std::chrono::seconds(10)) {
      std::fprintf(stderr, "baseloader-sim: %s unit %d: the device did not start\n", name.c_str(),
                   unit);
      ok = false;
      kill(pid, SIGTERM);
    }
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The child has been waited for, so its number may be given to another process; a later
    // stopAll must not signal it.
    pids_[static_cast<std::size_t>(slot - 1)] = -1;
  }
  // The device hung up its line when it ended: the unit is pulled out.
  if (linked) {
    // Usually the device has removed the link already and this finds nothing. It covers a device
    // that ended without hanging up by itself, for example one that was killed.
    unlink(linkPath(name).c_str());
    r.removedMs = epochMs();
  }

  // Searches from the end, as the summary is the last thing printed. All three numbers must be
  // read for it to count.
  const auto at = text.rfind("sim: ");
  const bool summary =
      at != std::string::npos &&
      std::sscanf(text.c_str() + at, "sim: %d blocks accepted, %d tries, %d frames rejected",
                  &r.accepted, &r.tries, &r.rejected) == 3;
  // Exit code 1 is a device that could not do its work, such as writing its image. Code 2, its own
  // time limit, is a normal end here, and the unit is judged by its image.
  if (!ok || !summary || !WIFEXITED(status) || WEXITSTATUS(status) == 1) {
    // During a stop a device may end in odd ways, so only a failure without one is a fault. ok
    // stays false if it was set so above.
    if (!stop_) {
      std::fprintf(stderr, "baseloader-sim: %s unit %d: the device failed\n", name.c_str(), unit);
      ok = false;
    }
    r.result = "unfinished";
    return ok;
  }
  std::ifstream in(out, std::ios::binary);
  const std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
  in.close();
  unlink(out.c_str());
  // Every block from 0 to the highest it holds, and the image when one is known.
  bool complete = r.accepted > 0 && got.size() == static_cast<std::size_t>(r.accepted) * 64;
  // The device holds whole 64-byte blocks, so the image size is rounded up: 100 bytes need (100 +
  // 63) / 64 * 64 = 128 received. Only the first 100 are compared; the filling after them is not.
  if (complete && !o_.image.empty())
    complete = got.size() == (image_.size() + 63) / 64 * 64 &&
               std::equal(image_.begin(), image_.end(), got.begin());
  // The order decides: a unit that holds everything is loaded even if a stop came meanwhile, and
  // an incomplete one is called failed only when no stop cut it short. Untouched means that no
  // tries and no rejected frames were counted.
  if (stop_ && !complete)
    r.result = "unfinished";
  else if (complete)
    r.result = "loaded";
  else if (r.tries == 0 && r.rejected == 0)
    r.result = "untouched";
  else
    r.result = "failed";
  say(name + " unit " + std::to_string(unit) + ": " + r.result + ", " + std::to_string(r.accepted) +
      " blocks accepted, " + std::to_string(r.tries) + " tries");
  return true;
}

// The body of one slot's thread. Units follow one another, each starting only when the one before
// has ended and the gap has passed.
void Station::playSlot(int slot) {
  for (int unit = 1; unit <= o_.units && !stop_; ++unit) {
    UnitResult r;
    r.slot = slot;
    r.unit = unit;
    const bool ok = playUnit(slot, unit, r);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back(r);
    }
    if (!ok) {
      fault_ = true;
      // A fault in one slot ends the whole run: the other slots' devices are told to stop, and
      // their threads end after their current unit.
      stopAll();
      break;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits out the gap, but returns at once when stopAll wakes it. The predicate also keeps a
    // spurious wake-up from cutting the gap short.
    wake_.wait_for(lock, std::chrono::milliseconds(o_.gapMs), [this] { return stop_.load(); });
  }
  --slotsLeft_;
}

// Reads results_ without the lock, so call it only after the slot threads are joined. Units are
// listed in the order they ended, with the slots mixed.
bool Station::writeTally(bool foreignOpened) const {
  nlohmann::ordered_json tally;
  int counts[4] = {0, 0, 0, 0};
  const char* const kinds[4] = {"loaded", "failed", "untouched", "unfinished"};
  nlohmann::ordered_json units = nlohmann::ordered_json::array();
  for (const UnitResult& r : results_) {
    for (int k = 0; k < 4; ++k)
      if (r.result == kinds[k]) ++counts[k];
    units.push_back({{"slot", "slot" + std::to_string(r.slot)},
                     {"link", linkPath("slot" + std::to_string(r.slot))},
                     {"unit", r.unit},
                     {"pty", r.pty},
                     {"result", r.result},
                     {"blocks_accepted", r.accepted},
                     {"tries", r.tries},
                     {"frames_rejected", r.rejected},
                     {"appeared_ms", r.appearedMs},
                     {"removed_ms", r.removedMs}});
  }
  tally["slots"] = o_.slots;
  tally["units_per_slot"] = o_.units;
  for (int k = 0; k < 4; ++k) tally[kinds[k]] = counts[k];
  tally["foreign"] = {{"link", linkPath(o_.foreign)}, {"opened", foreignOpened}};
  tally["units"] = units;
  const std::string text = tally.dump() + "\n";
  // A half-written tally must not be read as a whole one.
  const std::string tmp = o_.tally + ".new";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !written || std::rename(tmp.c_str(), o_.tally.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

// Sets everything up before the first thread starts, plays the slots, then reports. The return
// value is the program's exit code.
int Station::run() {
  struct stat st {};
  if (stat(o_.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "baseloader-sim: %s is not a folder\n", o_.dir.c_str());
    return 1;
  }
  if (!o_.image.empty()) {
    std::ifstream in(o_.image, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "baseloader-sim: cannot read %s\n", o_.image.c_str());
      return 1;
    }
    image_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (!o_.scans.empty()) {
    // Opening a FIFO for writing waits here until something has it open for reading. Close-on-exec
    // keeps the devices from holding it open after the station closes it.
    scans_ = open(o_.scans.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (scans_ < 0) {
      std::fprintf(stderr, "baseloader-sim: cannot open %s: %s\n", o_.scans.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/baseloader-station.XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "baseloader-sim: cannot make a work folder: %s\n", std::strerror(errno));
    return 1;
  }
  work_ = pattern;

  // The foreign device: a line nobody here opens, watched for anyone who does.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  std::string foreignPty;
  if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
    if (const char* pts = ptsname(master); pts != nullptr) foreignPty = pts;
  }
  // Opened and closed once before the watch starts: from then on the master
  // shows a hang-up whenever no one holds the line, so a holder shows too.
  const int once =
      foreignPty.empty() ? -1 : open(foreignPty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (once >= 0) close(once);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (once < 0 || watch < 0 || inotify_add_watch(watch, foreignPty.c_str(), IN_OPEN) < 0 ||
      !makeLink(foreignPty, o_.foreign)) {
    std::fprintf(stderr, "baseloader-sim: cannot set up the foreign device: %s\n",
                 std::strerror(errno));
    if (master >= 0) close(master);
    if (watch >= 0) close(watch);
    rmdir(work_.c_str());
    return 1;
  }
  say(o_.foreign + ": present at " + foreignPty + " (no slot names it)");

  // Stop signals reach only this thread, in its wait below.
  sigset_t stops, original;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // Must come before the threads are created, as they inherit this mask. ppoll below puts the
  // original mask back only while it waits, so a signal arriving at another moment stays pending
  // until then.
  pthread_sigmask(SIG_BLOCK, &stops, &original);
  struct sigaction sa {};
  sa.sa_handler = onStationSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  slotsLeft_ = o_.slots;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(o_.slots));
  for (int slot = 1; slot <= o_.slots; ++slot)
    threads.emplace_back([this, slot] { playSlot(slot); });

  // The limit is kept to the millisecond: 2.5 gives 2500 ms. Without one, the end is a time that
  // is never reached.
  const auto endAt =
      o_.timeoutSec > 0
          ? std::chrono::steady_clock::now() +
                std::chrono::milliseconds(static_cast<long long>(o_.timeoutSec * 1000))
          : std::chrono::steady_clock::time_point::max();
  bool foreignOpened = false;
  bool timedOut = false;
  // Two watches complement each other: inotify catches an open that was closed again between two
  // passes, and the master's state shows a line held open now. A stop or timeout does not leave
  // the loop; it goes on until the slots have ended.
  while (slotsLeft_ > 0) {
    pollfd pfd{watch, POLLIN, 0};
    const timespec tick{0, 50L * 1000 * 1000};
    // A signal makes ppoll return -1, which skips the reading and goes on to the test of
    // gStationSignal in the same pass.
    if (ppoll(&pfd, 1, &tick, &original) > 0) {
      char buf[4096];
      while (read(watch, buf, sizeof buf) > 0) foreignOpened = true;
    }
    // Held open now (no hang-up on the master), or written to.
    pollfd line{master, POLLIN, 0};
    if (poll(&line, 1, 0) >= 0 && (line.revents & POLLHUP) == 0) foreignOpened = true;
    if (line.revents & POLLIN) {
      char buf[256];
      while (read(master, buf, sizeof buf) > 0) foreignOpened = true;
    }
    if (!stop_ && gStationSignal != 0) stopAll();
    if (!stop_ && std::chrono::steady_clock::now() >= endAt) {
      timedOut = true;
      stopAll();
    }
  }
  // From here on no other thread touches results_, so it is read below without the lock.
  for (std::thread& t : threads) t.join();
  unlink(linkPath(o_.foreign).c_str());
  if (scans_ >= 0) close(scans_);
  close(watch);
  close(master);
  rmdir(work_.c_str());

  int counts[4] = {0, 0, 0, 0};
  for (const UnitResult& r : results_) {
    if (r.result == "loaded") ++counts[0];
    if (r.result == "failed") ++counts[1];
    if (r.result == "untouched") ++counts[2];
    if (r.result == "unfinished") ++counts[3];
  }
  std::string line = "station: " + std::to_string(o_.slots) + " slots x " +
                     std::to_string(o_.units) + " units: " + std::to_string(counts[0]) +
                     " loaded, " + std::to_string(counts[1]) + " failed";
  if (counts[2] > 0) line += ", " + std::to_string(counts[2]) + " untouched";
  if (counts[3] > 0) line += ", " + std::to_string(counts[3]) + " unfinished";
  say(line);
  say(std::string("station: the foreign device ") +
      (foreignOpened ? "was opened" : "was never opened"));
  // Several things can be true at once, and the first in this order gives the exit code: a station
  // fault (1), a signal (SIGTERM, 15, gives 143), the time limit (2), an unwritten tally (1), the
  // foreign device opened (3), else 0.
  int code = 0;
  if (!o_.tally.empty() && !writeTally(foreignOpened)) {
    std::fprintf(stderr, "baseloader-sim: cannot write %s: %s\n", o_.tally.c_str(),
                 std::strerror(errno));
    code = 1;
  }
  if (fault_) return 1;
  if (gStationSignal != 0) return 128 + gStationSignal;
  if (timedOut) return 2;
  if (code != 0) return code;
  return foreignOpened ? 3 : 0;
}

}  // namespace

// Returns only when every slot thread has ended, so options and self need to live no longer than
// this call.
int runStation(const StationOptions& options, const std::string& self) {
  Station station(options, self);
  return station.run();
}

}  // namespace sim
