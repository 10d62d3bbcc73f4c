#include "sim/sim_core.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/usage.h"
#include "protocol/frame.h"

namespace sim {

namespace {

// Four header bytes and a checksum with no payload; this minimum is what makes the fixed indexes
// and the payload range in feed valid.
constexpr int kMinFrame = 5;
constexpr int kMaxFrame = 127;

}  // namespace

// ---------------------------------------------------------------------------
// FrameReader

void FrameReader::endBurst(std::vector<Event>& events) {
  // With frame_ empty, only a skipped burst is ending, and its reason was reported when skipping
  // began.
  if (!frame_.empty()) {
    Event e;
    e.reason = "frame cut short (" + std::to_string(frame_.size()) + " of " +
               std::to_string(frame_[0]) + " bytes)";
    events.push_back(std::move(e));
  }
  frame_.clear();
  skipping_ = false;
}

void FrameReader::feed(const std::uint8_t* bytes, std::size_t count, std::uint64_t nowMs,
                       std::vector<Event>& events) {
  if (count == 0) return;
  // Must come before lastByteMs_ changes, or the gap before these bytes would go unseen. With the
  // last byte at 100, bytes at 130 first end the partial frame; bytes at 120 continue it.
  tick(nowMs, events);
  lastByteMs_ = nowMs;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t b = bytes[i];
    if (skipping_) continue;
    if (frame_.empty() && (b < kMinFrame || b > kMaxFrame)) {
      Event e;
      e.reason = "bad frame length byte " + std::to_string(b);
      events.push_back(std::move(e));
      skipping_ = true;
      continue;
    }
    frame_.push_back(b);
    if (frame_.size() < frame_[0]) continue;

    const std::size_t n = frame_.size();
    // Only the low eight bits count: bytes adding up to 300 need a checksum of 44.
    unsigned sum = 0;
    for (std::size_t k = 0; k + 1 < n; ++k) sum += frame_[k];
    Event e;
    if (static_cast<std::uint8_t>(sum) != frame_[n - 1]) {
      e.reason = "bad checksum";
      // The length byte itself may be the damaged one, so the end of this frame is no guide to
      // where the next begins.
      skipping_ = true;
    } else {
      e.valid = true;
      e.request.length = frame_[0];
      e.request.command = frame_[1];
      e.request.seq = frame_[2];
      e.request.tryNumber = frame_[3];
      e.request.payload.assign(frame_.begin() + 4, frame_.end() - 1);
    }
    events.push_back(std::move(e));
    frame_.clear();
  }
}

void FrameReader::tick(std::uint64_t nowMs, std::vector<Event>& events) {
  // Nothing happens on an idle line, and endBurst clears both conditions, so repeated ticks report
  // a cut frame once.
  if ((!frame_.empty() || skipping_) && nowMs >= lastByteMs_ + kQuietMs) endBurst(events);
}

std::optional<std::uint64_t> FrameReader::nextDeadline() const {
  if (frame_.empty() && !skipping_) return std::nullopt;
  // The same sum as in tick, so a tick at exactly this time acts.
  return lastByteMs_ + kQuietMs;
}

// ---------------------------------------------------------------------------
// Random: splitmix64, fixed so a seed means the same faults everywhere.

std::uint64_t Random::next() {
  // Only this addition changes the state; the lines below just scramble a copy. The unsigned sum
  // wraps, and any seed works, 0 included.
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

bool Random::chance(double p) {
  // The top 53 bits fit a double exactly, giving u from 0 up to but not including 1. With the
  // strict comparison, p = 0 is never true and p = 1 always is, and one number is drawn whatever p
  // is.
  const double u = static_cast<double>(next() >> 11) * 0x1.0p-53;
  return u < p;
}

// ---------------------------------------------------------------------------
// Options

const char* usageText() {
  return "usage: baseloader-sim [options]\n"
         "Plays the device on a new pseudo-terminal; prints the line's path first.\n"
         "  --out FILE             write the reassembled image at the end\n"
         "  --size N               trim the written image to N bytes\n"
         "  --blocks N             the transfer is over once N blocks are held\n"
         "  --idle MS              after the transfer, end after MS of quiet (3000)\n"
         "  --timeout SEC          end after SEC seconds in any case (exit 2)\n"
         "  --runs N               serve N loader runs on the line, one after another (1)\n"
         "  --think MS             pause before each reply (2)\n"
         "  --pace BAUD            send replies at the byte time of BAUD\n"
         "  --seed N               seed of every random fault (1)\n"
         "  --ignore-first K       no reply to the first K tries of every block\n"
         "  --drop P               lose a reply with probability P\n"
         "  --corrupt P            send a reply with a wrong checksum with probability P\n"
         "  --noise                garbage before the reply to each block's first try\n"
         "  --split MS             send each reply in two pieces MS apart\n"
         "  --duplicate-reply MS   send each reply again MS after it\n"
         "  --refuse BLOCK:CODE    acknowledge BLOCK with CODE (repeatable)\n"
         "  --reply-code C         reply code instead of 0x80\n"
         "  --short-reply          answer 03 80 83, with no acknowledgement\n"
         "  --hangup-after K       answer K frames, hang up the line on the next\n"
         "  --hangup-mid-reply K   answer K frames, hang up halfway through the next\n"
         "  --flood K              answer tries 0..K-1 of every block with a flood\n"
         "  --silent               never answer\n"
         "  --ctty                 own the line as controlling terminal (for Wine)\n"
         "  --verbose              one line per frame on standard error\n"
         "  --help                 this text\n"
         "  --version              the version\n"
         "A loading station instead (more: --station DIR --help):\n"
         "  --station DIR          slot links in DIR, each pointing at unit after unit\n"
         "  --slots N, --units M   how many slots, and the units of each (1, 1)\n"
         "  --gap MS               from a unit's removal to the next unit (200)\n"
         "  --fault SLOT[/UNIT]=OPTIONS  device options for a slot's units, or one\n"
         "  --foreign NAME         the link that no slot names (foreign)\n"
         "  --image FILE           a unit counts as loaded only holding these bytes\n"
         "  --tally FILE           write the tally as JSON\n"
         "  --station-timeout SEC  end the rehearsal after SEC seconds (exit 2)\n"
         "  --scans OUT            write each unit's --scan lines to OUT as it appears\n"
         "  --scan SLOT/UNIT=LINE  a line the scanner types for that unit\n"
         "The whole reference: man baseloader-sim\n";
}

namespace {

// Base 0 reads 128, 0x80 and 0200 alike, and so 010 as 8. Empty text is refused first because
// strtol would return 0 for it with end at the terminator. out is untouched on failure.
bool toLong(const std::string& text, long min, long max, long& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

bool toDouble(const std::string& text, double min, double max, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // isfinite stops overflow to infinity, and also nan, which would pass both range comparisons.
  if (*end != '\0' || !std::isfinite(v) || v < min || v > max) return false;
  out = v;
  return true;
}

}  // namespace

bool parseOptions(int argc, const char* const* argv, Options& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    usage::Option option = usage::splitOption(argv[i]);
    const std::string& name = option.name;
    const std::string& value = option.value;
    const bool& hasValue = option.hasValue;
    auto takeValue = [&]() { return usage::takeValue(option, argc, argv, i, error); };
    auto bad = [&]() {
      error = "bad value for ";
      error += name;
      error += ": '";
      error += value;
      error += "'";
      return false;
    };
    auto flag = [&](bool& target) {
      if (hasValue) {
        error = usage::takesNoValue(name);
        return false;
      }
      target = true;
      return true;
    };
    long n = 0;
    if (name == "--help") {
      if (!flag(o.help)) return false;
    } else if (name == "--version") {
      if (!flag(o.version)) return false;
    } else if (name == "--noise") {
      if (!flag(o.faults.noise)) return false;
    } else if (name == "--short-reply") {
      if (!flag(o.faults.shortReply)) return false;
    } else if (name == "--silent") {
      if (!flag(o.faults.silent)) return false;
    } else if (name == "--ctty") {
      if (!flag(o.ctty)) return false;
    } else if (name == "--verbose") {
      if (!flag(o.verbose)) return false;
    } else if (name == "--out") {
      if (!takeValue()) return false;
      if (value.empty()) return bad();
      o.out = value;
    } else if (name == "--seed") {
      if (!takeValue()) return false;
      char* end = nullptr;
      errno = 0;
      const unsigned long long s = std::strtoull(value.c_str(), &end, 0);
      if (value.empty() || value[0] == '-' || errno != 0 || *end != '\0') return bad();
      o.seed = s;
    } else if (name == "--drop" || name == "--corrupt") {
      if (!takeValue()) return false;
      double p = 0;
      if (!toDouble(value, 0.0, 1.0, p)) return bad();
      (name == "--drop" ? o.faults.drop : o.faults.corrupt) = p;
    } else if (name == "--timeout") {
      if (!takeValue()) return false;
      if (!toDouble(value, 0.0, 1e7, o.timeoutSec)) return bad();
    } else if (name == "--refuse") {
      if (!takeValue()) return false;
      const auto colon = value.find(':');
      long block = 0, code = 0;
      if (colon == std::string::npos || !toLong(value.substr(0, colon), 0, 65535, block) ||
          !toLong(value.substr(colon + 1), 0, 255, code))
        return bad();
      o.faults.refuse[static_cast<int>(block)] = static_cast<int>(code);
    } else if (name == "--size") {
      if (!takeValue()) return false;
      if (!toLong(value, 0, 64L * 65536, n)) return bad();
      o.size = n;
    } else if (name == "--pace") {
      if (!takeValue()) return false;
      if (!toLong(value, 1, 100000000, n)) return bad();
      o.pace = n;
    } else {
      struct IntOption {
        const char* name;
        int* target;
        long min, max;
      };
      const IntOption ints[] = {
          {"--ignore-first", &o.faults.ignoreFirst, 0, 255},
          {"--split", &o.faults.splitMs, 1, 60000},
          {"--duplicate-reply", &o.faults.duplicateMs, 1, 60000},
          {"--reply-code", &o.faults.replyCode, 0, 255},
          {"--hangup-after", &o.faults.hangupAfter, 0, 1000000},
          {"--hangup-mid-reply", &o.faults.hangupMidReply, 0, 1000000},
          {"--flood", &o.faults.floodTries, 1, 1000},
          {"--blocks", &o.blocks, 1, 65536},
          {"--idle", &o.idleMs, 0, 3600000},
          {"--think", &o.thinkMs, 0, 60000},
          {"--runs", &o.runs, 1, 1000},
      };
      const IntOption* match = nullptr;
      for (const auto& io : ints)
        if (name == io.name) match = &io;
      if (match == nullptr) {
        error = usage::unknownOption(argv[i]);
        return false;
      }
      if (!takeValue()) return false;
      if (!toLong(value, match->min, match->max, n)) return bad();
      *match->target = static_cast<int>(n);
    }
  }
  return true;
}

}  // namespace sim
