/*
 * Plays a serial port, clock, keys, signals and port claims in memory, so that waiting costs no
 * real time. nowUs_ is the shared clock: writes, reads, pauses and key waits move it forward and
 * then call noteTime, which reports the scripted signal once. A write hands its bytes to the
 * attached device, whose reply is queued by deliver with arrival times ahead of the clock; a later
 * read takes from that queue what falls within its timeouts. Record files and digests are real
 * work, passed to the POSIX helpers and OpenSSL.
 */
#include "platform/simulated/simulated_platform.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "platform/posix/record_file.h"
#include "protocol/frame.h"

namespace platform {

namespace {
// The one handle openDevice gives out. close refuses any other, while reads and writes do not look
// at theirs.
constexpr Handle kLineHandle = 7;
}

SimulatedPlatform::SimulatedPlatform() = default;

void SimulatedPlatform::deliver(std::uint64_t atUs, const std::vector<std::uint8_t>& bytes,
                                std::uint64_t byteUs) {
  std::uint64_t t = atUs;
  for (std::uint8_t b : bytes) {
    // Keep arrival order even when a later delivery is scheduled earlier.
    if (!incoming_.empty() && t < incoming_.back().atUs) t = incoming_.back().atUs;
    // With the queue's last byte at 5000, a delivery at 1000 with byteUs 174 lands at 5000, 5174
    // and so on. read and purge look only at the front, so the times must never fall.
    incoming_.push_back({t, b});
    t += byteUs;
  }
}

std::size_t SimulatedPlatform::countEvents(Event::Kind kind) const {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(),
                                                [kind](const Event& e) { return e.kind == kind; }));
}

std::string SimulatedPlatform::comDeviceName(int portNumber) const {
  if (portNumber < 0 || portNumber > 255) return {};
  return "COM" + std::to_string(portNumber);
}

bool SimulatedPlatform::buildSettings(const char* text, LineSettings& out) {
  if (rejectSettingsText) return false;
  unsigned long baud = 0;
  char parity = 0;
  unsigned data = 0;
  unsigned stop = 0;
  // All four fields must parse before `out` is touched, so a refused text leaves the caller's
  // settings as they were.
  if (std::sscanf(text, "baud=%lu parity=%c data=%u stop=%u", &baud, &parity, &data, &stop) != 4)
    return false;
  out = LineSettings{};
  out.baud = static_cast<std::uint32_t>(baud);
  out.parity = parity == 'N' ? Parity::None : Parity::Even;
  out.dataBits = static_cast<std::uint8_t>(data);
  out.stopBits = static_cast<std::uint8_t>(stop);
  return true;
}

// There is a single line, so while it is open an open of any listed name is refused as in use.
// Only a successful open uses up opensAllowed, and onOpen runs last, when isOpen() is already
// true.
Handle SimulatedPlatform::openDevice(const std::string& name) {
  if (!devices.contains(name) || opensAllowed <= 0) {
    lastOpenError_ = OpenError::of(name, " ", "does not exist");
    return kInvalidHandle;
  }
  // Another program's hold refuses the open, as its lock file does.
  if (open_ || heldDevices.contains(name)) {
    lastOpenError_ = OpenError::of(name, " is ", "in use by another program");
    return kInvalidHandle;
  }
  lastOpenError_ = {};
  --opensAllowed;
  open_ = true;
  opened.push_back(name);
  if (onOpen) onOpen(name);
  return kLineHandle;
}

bool SimulatedPlatform::setSettings(Handle /*h*/, const LineSettings& settings) {
  if (failSetSettings) return false;
  settingsApplied.push_back(settings);
  // Later writes take their wire time from this rate.
  baudPerByte = settings.baud;
  return true;
}

bool SimulatedPlatform::setTimeouts(Handle /*h*/, const Timeouts& timeouts) {
  if (failSetTimeouts) return false;
  timeouts_ = timeouts;
  timeoutsApplied.push_back(timeouts);
  return true;
}

void SimulatedPlatform::clearErrors(Handle /*h*/) {}

// Drops only what has arrived by now; bytes scheduled for later stay queued and still reach the
// next read.
void SimulatedPlatform::purge(Handle /*h*/) {
  while (!incoming_.empty() && incoming_.front().atUs <= nowUs_) incoming_.pop_front();
  events.push_back({Event::Purge, nowUs_, 0, 0});
}

std::uint32_t SimulatedPlatform::write(Handle /*h*/, const std::uint8_t* bytes,
                                       std::uint32_t count) {
  const std::uint64_t start = nowUs_;
  const std::uint32_t n = std::min(count, writeLimit);
  if (nowUs_ >= hangupAtUs_) {
    events.push_back({Event::Write, start, 0, 0});
    return 0;
  }
  const std::uint32_t baud = baudPerByte == 0 ? 57600 : baudPerByte;
  // Ten bits a byte, in microseconds: 73 bytes at 57600 baud take 12673. The product is formed in
  // 64 bits, as 32 would overflow from 430 bytes on.
  nowUs_ += static_cast<std::uint64_t>(n) * 10'000'000ULL / baud;
  noteTime();
  events.push_back({Event::Write, start, nowUs_ - start, n});
  // Called after the clock has moved, so the device counts its reply delay from the end of the
  // write. It sees only the n bytes that writeLimit let through.
  if (device_ != nullptr && n > 0) device_->received(*this, bytes, n);
  return n;
}

// Works out when a wait would end, without moving the clock; the caller does that. A null stop, or
// one not made by signals and not yet requested, lets the wait run its full length.
std::uint64_t SimulatedPlatform::waitUntil(std::uint64_t endUs, const Stop* stop) const {
  if (stop == nullptr) return endUs;
  if (stop->requested() != 0) return nowUs_;
  if (!stop->bySignals()) return endUs;
  if (signals_.interrupts.load() != 0 || signals_.ending.load() != 0) return nowUs_;
  // The scripted signal lies ahead but inside the wait, so the wait ends there; one already passed
  // ends it now, as the clock never runs back.
  if (interruptSignal != 0 && interruptAtUs < endUs) return std::max(interruptAtUs, nowUs_);
  return endUs;
}

void SimulatedPlatform::noteTime() {
  if (interruptSignal == 0 || nowUs_ < interruptAtUs || signals_.scriptedReached.load()) return;
  // Set before the callback, so that onSignal already finds the signal in signalCountSeen, and a
  // wait made inside it does not call it again.
  signals_.scriptedReached.store(true);
  if (onSignal) onSignal();
}

SignalCount SimulatedPlatform::withRaised(bool scripted) const {
  SignalCount count{signals_.interrupts.load(), signals_.ending.load()};
  if (scripted && interruptSignal == SIGINT) ++count.interrupts;
  // An ending signal already raised keeps its place; the scripted one fills in only when there is
  // none.
  if (scripted && interruptSignal != SIGINT && count.ending == 0) count.ending = interruptSignal;
  return count;
}

SignalCount SimulatedPlatform::signalCount() const {
  // Compares with the clock itself, which is not atomic, so this is for the line's own thread;
  // signalCountSeen reads only the atomic flag for the scripted signal.
  return withRaised(interruptSignal != 0 && nowUs_ >= interruptAtUs);
}

SignalCount SimulatedPlatform::signalCountSeen() const {
  return withRaised(signals_.scriptedReached.load());
}

void SimulatedPlatform::raise(int signal) {
  if (signal == SIGINT) {
    signals_.interrupts.fetch_add(1);
  } else {
    int none = 0;
    // Swaps only while the value is 0, so the first ending signal stays and later ones are
    // ignored, whichever threads raise them.
    signals_.ending.compare_exchange_strong(none, signal);
  }
}

void SimulatedPlatform::waitForSignal(std::uint32_t ms) {
  const std::uint64_t endUs = nowUs_ + static_cast<std::uint64_t>(ms) * 1000;
  // From 1000 us a 5 ms wait ends at 6000, or at 3000 if the signal is due then. A signal due at
  // or before 1000 does not shorten it.
  nowUs_ = interruptSignal != 0 && interruptAtUs > nowUs_ && interruptAtUs < endUs ? interruptAtUs
                                                                                   : endUs;
  noteTime();
}

ReadResult SimulatedPlatform::read(Handle /*h*/, std::uint8_t* into, std::uint32_t maxCount) {
  const std::uint64_t start = nowUs_;
  // The total timeout grows with the bytes asked for: constant 50, multiplier 2 and maxCount 7
  // give 64 ms, or 64000 us.
  const std::uint64_t deadline =
      start + (static_cast<std::uint64_t>(timeouts_.readTotalConstant) +
               static_cast<std::uint64_t>(timeouts_.readTotalMultiplier) * maxCount) *
                  1000;
  const std::uint64_t intervalUs = static_cast<std::uint64_t>(timeouts_.readInterval) * 1000;
  ReadResult result;
  if (readsEmptyAtOnce) {
    events.push_back({Event::Read, start, 0, 0});
    return result;
  }
  std::uint64_t lastUs = 0;
  std::uint64_t endUs = waitUntil(deadline, stop_);

  while (result.count < maxCount && !incoming_.empty()) {
    // Bytes that came before the read count as arriving at its start, so old gaps between them
    // cannot end it.
    const std::uint64_t at = std::max(incoming_.front().atUs, start);
    if (at > endUs || at >= hangupAtUs_) break;
    // A silence longer than the interval after a byte ends the read.
    if (result.count > 0 && intervalUs > 0 && at > lastUs + intervalUs) break;
    into[result.count++] = incoming_.front().byte;
    incoming_.pop_front();
    lastUs = at;
  }

  if (result.count > 0) {
    if (result.count == maxCount) {
      // A full buffer ends the read at its last byte, without waiting out any silence.
      endUs = lastUs;
    } else {
      // A byte exactly one interval after the last still belongs to this read, so the silence is
      // over 1 us later: last byte at 5000 and an interval of 20 ms give 25001, unless the
      // deadline or stop comes first.
      const std::uint64_t silenceEnd = intervalUs > 0 ? lastUs + intervalUs + 1 : endUs;
      endUs = std::min(endUs, silenceEnd);
    }
  }
  if (hangupAtUs_ <= endUs && (result.count == 0 || incoming_.empty())) {
    // The clock halts at the hangup, or stays at the start if the line had gone before. Bytes
    // still queued after a partial read put the report off to a later read.
    endUs = std::max(start, std::min(endUs, hangupAtUs_));
    result.lineGone = true;
  }
  nowUs_ = std::max(nowUs_, endUs);
  noteTime();
  events.push_back({Event::Read, start, nowUs_ - start, result.count});
  return result;
}

bool SimulatedPlatform::close(Handle h) {
  if (h != kLineHandle || !open_) return false;
  open_ = false;
  ++closes;
  return true;
}

// One process on simulated time: a check before the open is exclusive enough.
std::FILE* SimulatedPlatform::createNewFile(const std::string& name) {
  std::error_code ec;
  // The link itself is checked, not its target, so a dangling link counts as existing. A status
  // that cannot be had also refuses the file.
  if (std::filesystem::symlink_status(name, ec).type() != std::filesystem::file_type::not_found) {
    errno = EEXIST;
    return nullptr;
  }
  return std::fopen(name.c_str(), "wb");
}

bool SimulatedPlatform::syncFile(std::FILE* file) { return std::fflush(file) == 0; }

bool SimulatedPlatform::replaceFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  return !ec;
}

// The record files of the tests are real files, under the POSIX rules.
Handle SimulatedPlatform::openAppendFile(const std::string& path, std::string& error) {
  const int fd = posix::openRecordFile(path, error);
  return fd < 0 ? kInvalidHandle : fd;
}

bool SimulatedPlatform::appendToFile(Handle file, const std::string& bytes, std::string& error) {
  return posix::appendRecord(file < 0 ? -1 : static_cast<int>(file), bytes, error);
}

bool SimulatedPlatform::namesAppendFile(const std::string& path, Handle file) {
  return posix::namesRecordFile(path, file < 0 ? -1 : static_cast<int>(file));
}

bool SimulatedPlatform::appendAfterLastLine(Handle file, std::uint32_t waitMs,
                                            const Compose& compose, std::string& error) {
  return posix::appendComposed(file < 0 ? -1 : static_cast<int>(file), {}, &compose, waitMs, error);
}

long SimulatedPlatform::appendWithin(Handle file, const std::string& bytes, std::uint32_t ms,
                                     std::string& error) {
  return posix::appendRecordWithin(file < 0 ? -1 : static_cast<int>(file), bytes, ms, error);
}

bool SimulatedPlatform::checkAppendFile(const std::string& path, std::string& error) {
  return posix::checkRecordFile(path, error);
}

std::vector<PortCheck> SimulatedPlatform::checkDevices(const std::vector<std::string>& names) {
  std::vector<PortCheck> checks;
  for (const std::string& name : names) {
    PortCheck check;
    // The same test as openDevice: once opensAllowed is used up, every device looks gone. An
    // absent device gets that one problem, while a present one can be both denied and held.
    check.present = devices.contains(name) && opensAllowed > 0;
    if (!check.present) {
      check.problems.push_back(OpenError::of(name, " ", "does not exist").named);
    } else {
      if (deniedDevices.contains(name))
        check.problems.push_back(OpenError::of(name, ": ", "permission denied").named);
      if (const auto held = heldDevices.find(name); held != heldDevices.end())
        check.problems.push_back(OpenError::of(name, " is ", "in use by " + held->second).named);
    }
    checks.push_back(std::move(check));
  }
  return checks;
}

void SimulatedPlatform::closeAppendFile(Handle file) {
  if (file >= 0) ::close(static_cast<int>(file));
}

bool SimulatedPlatform::sha256(const std::uint8_t* data, std::size_t size, Digest& digest) {
  unsigned int length = 0;
  return EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) == 1;
}

// With no stop given, the pause runs its full length even across a signal, which noteTime then
// reports.
void SimulatedPlatform::sleepMs(std::uint32_t ms) { pauseMs(ms, nullptr); }

void SimulatedPlatform::pauseMs(std::uint32_t ms, const Stop* stop) {
  const std::uint64_t start = nowUs_;
  nowUs_ = std::max(nowUs_, waitUntil(start + static_cast<std::uint64_t>(ms) * 1000, stop));
  noteTime();
  // The length is the time really spent and the count the ms asked for: a 100 ms pause cut after
  // 30 ms records 30000 and 100.
  events.push_back({Event::Sleep, start, nowUs_ - start, ms});
}

KeyWait SimulatedPlatform::waitForKey() {
  ++keyWaits;
  openDuringKeyWait = open_;
  if (keyResult == KeyWait::NoConsole) return keyResult;
  const std::uint64_t keyUs = std::max(nowUs_, keyAtUs);
  // Only raised signals are looked at here; the scripted one is weighed against the key's time
  // below, where a tie goes to the signal.
  if (withRaised(false).any()) return KeyWait::Interrupted;
  if (interruptSignal != 0 && interruptAtUs <= keyUs) {
    nowUs_ = std::max(nowUs_, interruptAtUs);
    noteTime();
    return KeyWait::Interrupted;
  }
  nowUs_ = keyUs;
  noteTime();
  return keyResult;
}

// ---------------------------------------------------------------------------

std::vector<std::uint8_t> BlockDevice::blockReply(const Request& request, std::uint8_t ack,
                                                  std::uint8_t code) {
  const auto r = frame::blockReply(code, request.sequence, request.block, ack);
  return {r.begin(), r.end()};
}

BlockDevice::BlockDevice(Responder respond) : respond_(std::move(respond)) {
  if (!respond_) {
    // Without a responder, each whole frame is answered with ack 0 after the default delay,
    // whether or not its checksum holds.
    respond_ = [](const Request& request) {
      Reply reply;
      reply.pieces.push_back(blockReply(request));
      return reply;
    };
  }
}

// Bytes gather in pending_ across writes, so a frame may come in parts and one write may hold
// several. The first byte is taken as the frame's length, and nothing is answered until that many
// bytes are there.
void BlockDevice::received(SimulatedPlatform& line, const std::uint8_t* bytes, std::size_t count) {
  pending_.insert(pending_.end(), bytes, bytes + count);
  while (!pending_.empty()) {
    const std::size_t length = pending_[0];
    if (length < 5 || length > 127) {
      // An impossible length drops just this byte and tries the next, which is how the device
      // finds its way back to a frame start.
      pending_.erase(pending_.begin());
      continue;
    }
    if (pending_.size() < length) return;
    Request request{};
    request.frame.assign(pending_.begin(), pending_.begin() + static_cast<long>(length));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(length));
    request.length = request.frame[0];
    request.command = request.frame[1];
    request.sequence = request.frame[2];
    request.tryNumber = request.frame[3];
    // The block number is low byte first: 34 12 is 0x1234. Shorter frames have no room for it and
    // keep block 0.
    if (length >= 8)
      request.block = static_cast<std::uint16_t>(request.frame[6] | (request.frame[7] << 8));
    // The last byte must equal the sum of all the others, modulo 256.
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < length; ++i) sum += request.frame[i];
    request.checksumOk = static_cast<std::uint8_t>(sum) == request.frame[length - 1];
    requests.push_back(request);

    const Reply reply = respond_(request);
    // A length of 73 is 8 header bytes, 64 of data and the checksum. A request left without a
    // reply is not stored.
    if (request.checksumOk && length == 73 && !reply.pieces.empty()) {
      // Blocks may come in any order; numbers skipped so far stay as empty entries.
      if (blocks.size() <= request.block) blocks.resize(request.block + 1u);
      blocks[request.block].assign(request.frame.begin() + 8, request.frame.begin() + 72);
    }
    std::uint64_t at = line.nowUs() + reply.delayUs;
    for (const auto& piece : reply.pieces) {
      line.deliver(at, piece, reply.byteUs);
      // With the default times, a first piece of 7 bytes sent at 2000 puts the second at 2000 +
      // 1218 + 10000 = 13218.
      at += piece.size() * reply.byteUs + reply.gapUs;
    }
    if (reply.hangUp) line.hangUpAt(at);
  }
}

namespace {

// Guards claimedKeys, which claims on different threads share.
std::mutex claimsMutex;
std::set<std::string> claimedKeys;

// Holds its key for as long as it lives. A copy would release the key a second time, perhaps after
// another station had claimed it.
class SimulatedClaim final : public PortClaim {
 public:
  explicit SimulatedClaim(std::string key) : key_(std::move(key)) {}
  ~SimulatedClaim() override {
    const std::lock_guard<std::mutex> lock(claimsMutex);
    claimedKeys.erase(key_);
  }
  SimulatedClaim(const SimulatedClaim&) = delete;
  SimulatedClaim& operator=(const SimulatedClaim&) = delete;

 private:
  std::string key_;
};

}  // namespace

ClaimResult claimSimulatedPort(const std::string& key) {
  const std::lock_guard<std::mutex> lock(claimsMutex);
  ClaimResult result;
  // The insert is both the check and the claim, under one lock, so two callers cannot both win the
  // same key.
  if (!claimedKeys.insert(key).second) {
    result.refused = true;
    return result;
  }
  result.claim = std::make_unique<SimulatedClaim>(key);
  return result;
}

}  // namespace platform
