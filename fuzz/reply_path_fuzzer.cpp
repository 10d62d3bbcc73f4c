// The reply path under fuzzer-chosen device answers, on simulated time.
//
// The device answers every request with bytes the fuzzer picks: any length,
// any split into pieces, any delay, gaps and byte rate, floods, hang-ups, and
// (in whole runs) an interrupt at a chosen time. What the loader gathered in
// each try is recorded at the seam, and the loader's results are checked
// against an oracle written apart from load/: the reply code only for a
// reply whose length byte and checksum are right, the acknowledgement only
// from a reply of 7 bytes or more, the console lines, the status and the exit
// code consistent with what came back, the frames sent, and the bounds of
// every try (10 reads at most, the buffer never passed, its time bounded).
//
// Input (fuzz/make_seeds.py writes seeds in this form):
//   flags: bit 0 --fast; bit 1 direct transactions, else a whole run;
//     whole run: bits 2-4 pick the header size, bit 5 an interrupt, bit 6 SIGTERM
//     (else SIGINT), followed by the interrupt time (16 bits, in 20 ms) when bit 5;
//     direct: bit 2 a progress label, followed by the command word and the reply
//     delay (16 bits each, little-endian), the number of transactions (1 + n % 3),
//     and before each transaction its payload (frame length - 5 bytes).
//   Then one action per request: an op byte (bits 0-2 what, bit 3 bytes trail
//   the frame, bits 4-5 pieces - 1), what the op needs, a timing byte (bits
//   0-2 delay, 3-4 gap between pieces, 5-6 time per byte, bit 7 hang up after),
//   and one cut byte per extra piece. Out of script, the device answers soundly.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/driver.h"
#include "app/run_steps.h"
#include "fuzz/fuzz_support.h"
#include "load/loader_link.h"
#include "platform/simulated/simulated_platform.h"
#include "ui/line_form.h"
#include "ui/output.h"

namespace {

using platform::Handle;
using platform::ReadResult;
using platform::SimulatedPlatform;

constexpr std::uint64_t kMs = 1000;
constexpr int kTries = 100;

// What one try of a transaction wrote and gathered, seen at the seam.
struct Try {
  Bytes attempted;  // every byte the loader asked to write
  std::size_t accepted = 0;
  std::uint8_t acceptedSum = 0;    // of the bytes the line took
  std::uint8_t sumBeforeLast = 0;  // the same, before the latest write
  Bytes got;                       // every byte the reads delivered
  int reads = 0;
  bool goneAfter = false;  // the line was known gone once this try's reads were done
  std::uint64_t startUs = 0;
  std::uint64_t endUs = 0;
};

class RecordingPlatform : public SimulatedPlatform {
 public:
  std::vector<Try> tries;

  void purge(Handle h) override {
    SimulatedPlatform::purge(h);
    purgedAtUs_ = nowUs();
    purgedLast_ = true;
  }
  void pauseMs(std::uint32_t ms, const platform::Stop* stop) override {
    // A try is the purge and the 30 ms pause that open it; no other pause is 30 ms
    // straight after a purge.
    if (purgedLast_ && ms == LoaderLink::kTryPauseMs) {
      tries.push_back({});
      tries.back().startUs = purgedAtUs_;
      tries.back().goneAfter = gone_;
      inTry_ = true;
    }
    purgedLast_ = false;
    SimulatedPlatform::pauseMs(ms, stop);
    touch();
  }
  std::uint32_t write(Handle h, const std::uint8_t* bytes, std::uint32_t count) override {
    purgedLast_ = false;
    const std::uint32_t n = SimulatedPlatform::write(h, bytes, count);
    if (n > count) violated("write reports more than asked");
    if (inTry_) {
      tries.back().attempted.insert(tries.back().attempted.end(), bytes, bytes + count);
      tries.back().accepted += n;
      tries.back().sumBeforeLast = tries.back().acceptedSum;
      for (std::uint32_t i = 0; i < n; ++i) tries.back().acceptedSum += bytes[i];
    }
    touch();
    return n;
  }
  ReadResult read(Handle h, std::uint8_t* into, std::uint32_t maxCount) override {
    purgedLast_ = false;
    const ReadResult r = SimulatedPlatform::read(h, into, maxCount);
    if (r.lineGone) gone_ = true;
    if (inTry_) {
      Try& t = tries.back();
      t.got.insert(t.got.end(), into, into + r.count);
      ++t.reads;
      t.goneAfter = gone_;
    }
    touch();
    return r;
  }

 private:
  void touch() {
    if (inTry_) tries.back().endUs = nowUs();
  }
  std::uint64_t purgedAtUs_ = 0;
  bool purgedLast_ = false;
  bool inTry_ = false;
  bool gone_ = false;
};

// The device: each whole frame it receives takes the next action of the script.
class ScriptedDevice : public platform::SimulatedDevice {
 public:
  explicit ScriptedDevice(Script& script) : script_(script) {}

  void received(SimulatedPlatform& line, const std::uint8_t* bytes, std::size_t count) override {
    pending_.insert(pending_.end(), bytes, bytes + count);
    while (!pending_.empty()) {
      const std::size_t length = pending_[0];
      if (length < 5 || length > 127) {
        pending_.erase(pending_.begin());
        continue;
      }
      if (pending_.size() < length) return;
      const Bytes request(pending_.begin(), pending_.begin() + static_cast<long>(length));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(length));
      act(line, request);
    }
  }

 private:
  static std::uint8_t sum(const Bytes& b, std::size_t n) {
    unsigned s = 0;
    for (std::size_t i = 0; i < n; ++i) s += b[i];
    return static_cast<std::uint8_t>(s);
  }
  // A well-formed 7-byte answer: length, code, sequence, block, ack, sum.
  static Bytes answer(const Bytes& request, std::uint8_t code, std::uint8_t ack) {
    Bytes r = {7,
               code,
               request[2],
               request.size() > 6 ? request[6] : std::uint8_t{0},
               request.size() > 7 ? request[7] : std::uint8_t{0},
               ack,
               0};
    r[6] = sum(r, 6);
    return r;
  }

  void act(SimulatedPlatform& line, const Bytes& request) {
    Bytes reply;
    if (script_.done()) {
      // Out of script: a sound device, so that short inputs stay quick; a long
      // silence or 100 bad tries are spelled out by the seeds.
      line.deliver(line.nowUs() + 2 * kMs, answer(request, 0x80, 0), 174);
      return;
    }
    const std::uint8_t op = script_.next();
    switch (op & 7) {
      case 0:  // silence
        break;
      case 1:
        reply = answer(request, 0x80, script_.next());
        break;
      case 2:
      case 5: {  // raw bytes
        const std::size_t n = script_.next();
        for (std::size_t i = 0; i < n; ++i) reply.push_back(script_.next());
        break;
      }
      case 3: {  // raw bytes with a right checksum at the end
        const std::size_t n = script_.next();
        for (std::size_t i = 0; i + 1 < n; ++i) reply.push_back(script_.next());
        if (n > 0) reply.push_back(sum(reply, reply.size()));
        break;
      }
      case 4: {  // a flood
        const std::size_t n = static_cast<std::size_t>(script_.next()) * 64 + script_.next();
        const std::uint8_t a = script_.next();
        const std::uint8_t b = script_.next();
        for (std::size_t i = 0; i < n; ++i) reply.push_back(i % 3 == 2 ? b : a);
        break;
      }
      case 6: {  // a frame whose length byte is right, any code and data, right sum
        const std::size_t n = 2 + script_.next() % 126;
        reply.push_back(static_cast<std::uint8_t>(n));
        for (std::size_t i = 1; i + 1 < n; ++i) reply.push_back(script_.next());
        reply.push_back(sum(reply, reply.size()));
        break;
      }
      default: {  // a well-formed answer with any code and ack
        const std::uint8_t code = script_.next();
        reply = answer(request, code, script_.next());
        break;
      }
    }
    if (op & 0x08) {  // something trails the frame
      const std::size_t n = 1 + script_.next() % 8;
      for (std::size_t i = 0; i < n; ++i) reply.push_back(script_.next());
    }

    const std::uint8_t timing = script_.next();
    static constexpr std::uint64_t kDelays[] = {0,          1 * kMs,    2 * kMs,    500 * kMs,
                                                1000 * kMs, 1001 * kMs, 1002 * kMs, 12000 * kMs};
    static constexpr std::uint64_t kGaps[] = {0, 1 * kMs + 1, 10 * kMs, 1500 * kMs};
    static constexpr std::uint64_t kByteUs[] = {0, 174, 1000, 1500};
    const std::uint64_t delay = kDelays[timing & 7];
    const std::uint64_t gap = kGaps[(timing >> 3) & 3];
    const std::uint64_t byteUs = kByteUs[(timing >> 5) & 3];
    const bool hangUp = (timing & 0x80) != 0 || (op & 7) == 5;

    // Up to four pieces, cut where the script says.
    const std::size_t pieces = 1 + ((op >> 4) & 3);
    std::uint64_t at = line.nowUs() + delay;
    std::size_t from = 0;
    for (std::size_t k = 0; k < pieces && from < reply.size(); ++k) {
      std::size_t to = reply.size();
      if (k + 1 < pieces) to = std::min(reply.size(), from + 1 + script_.next() % 64);
      const Bytes piece(reply.begin() + static_cast<long>(from),
                        reply.begin() + static_cast<long>(to));
      line.deliver(at, piece, byteUs);
      at += piece.size() * byteUs + gap;
      from = to;
    }
    if (hangUp) line.hangUpAt(at);
  }

  Script& script_;
  Bytes pending_;
};

// --- the oracle, from the bytes alone ---

bool validReply(const Bytes& b) {
  if (b.empty()) return false;
  const int r = b[0] < 0x80 ? b[0] : b[0] - 256;
  if (r < 1 || static_cast<std::size_t>(r) != b.size()) return false;
  unsigned s = 0;
  for (int i = 0; i + 1 < r; ++i) s += b[static_cast<std::size_t>(i)];
  return static_cast<std::uint8_t>(s) == b[static_cast<std::size_t>(r - 1)];
}

struct Expected {
  bool complete = false;  // the tries end as a transaction must end
  int status = 0;
  int tryNumber = 0;
  bool valid = false;
  Bytes reply;
};

// How a transaction made of these tries must have ended.
Expected expectTransaction(const std::vector<Try>& tries, std::size_t first, std::size_t count) {
  Expected e;
  bool anyBytes = false;
  for (std::size_t i = 0; i < count; ++i) {
    const Try& t = tries[first + i];
    anyBytes = anyBytes || !t.got.empty();
    const bool last = i + 1 == count;
    if (validReply(t.got)) {
      CHECK_PROP(last, "a try after a valid reply");
      e = {true, 0, static_cast<int>(i), true, t.got};
    } else if (t.goneAfter) {
      CHECK_PROP(last, "a try after the line hung up");
      e = {true, 2, static_cast<int>(i), false, {}};
    } else if (i + 1 == kTries) {
      e = {true, anyBytes ? 1 : 2, kTries, false, {}};
    } else {
      CHECK_PROP(i + 1 < static_cast<std::size_t>(kTries), "more than 100 tries");
    }
  }
  return e;
}

std::string writeCodeLine(int status, int tryNumber) {
  return "Write code:" + std::to_string(status) + ", try=" + std::to_string(tryNumber) + "\n";
}

Bytes expectedFrame(std::uint8_t length, std::uint8_t code, std::uint8_t seq, std::uint8_t tryNo,
                    const Bytes& payload) {
  Bytes f = {length, code, seq, tryNo};
  f.insert(f.end(), payload.begin(), payload.end());
  unsigned s = 0;
  for (std::uint8_t b : f) s += b;
  f.push_back(static_cast<std::uint8_t>(s));
  return f;
}

std::string hex(const Bytes& b) {
  std::string s;
  char two[4];
  for (std::uint8_t x : b) {
    std::snprintf(two, sizeof two, "%02X ", x);
    s += two;
  }
  return s;
}

// Each try: whole frame, at most 10 reads, within the buffer, within its time.
void checkTry(const Try& t, const Bytes& frame, std::uint64_t replyDelayMs) {
  // The checksum byte covers only what the line took, so a write the line
  // refused (it hung up) leaves it out.
  Bytes want = frame;
  want.back() = t.sumBeforeLast;
  CHECK_PROP(t.attempted == want, "\n  sent " + hex(t.attempted) + "\n  want " + hex(want));
  CHECK_PROP(t.accepted < frame.size() || t.attempted == frame, "the checksum of a whole frame");
  CHECK_PROP(t.accepted == frame.size() || t.goneAfter || t.accepted == 0,
             "a partial frame on a live line");
  CHECK_PROP(t.reads <= 10, std::to_string(t.reads));
  CHECK_PROP(t.got.size() <= static_cast<std::size_t>(SerialPort::kReceiveBufferSize),
             std::to_string(t.got.size()));
  const std::uint64_t wireUs = frame.size() * 10'000'000ULL / 57600 + 1;
  // At most 10 reads of 1001 ms, each followed by a 20 ms pause when it
  // brought bytes (a silent line has one pause fewer).
  const std::uint64_t boundUs =
      30 * kMs + wireUs + replyDelayMs * kMs + 10ULL * 1001 * kMs + 10ULL * 20 * kMs;
  CHECK_PROP(t.endUs - t.startUs <= boundUs, std::to_string(t.endUs - t.startUs));
}

const char* ackText(std::uint8_t code) {
  switch (code) {
    case 0:
      return "Ok";
    case 1:
      return "Data only received";
    case 2:
      return "Invalid data";
    case 3:
      return "No access";
    case 5:
      return "File r640_ext.bin not found";
    default:
      return "Unknown Ack";
  }
}

const char kSpinner[] = "/-\\|";

// --- direct transactions with any command word ---

void runTransactions(Script& script, std::uint8_t flags) {
  RecordingPlatform os;
  ScriptedDevice device(script);
  os.attach(&device);
  const auto commandWord = static_cast<std::int16_t>(script.next16());
  const auto replyDelay = static_cast<std::int16_t>(script.next16() & 0x7FFF);
  const int transactions = 1 + script.next() % 3;
  const bool label = (flags & 0x04) != 0;

  LoaderLink link(os, PortId{1, {}}, 57600);
  CHECK_PROP(link.isOpen(), "open");
  link.setFastReplies((flags & 1) != 0);
  std::string out, err;
  ui::CapturedOutput output(out, err);
  ui::ConsoleForm form(output, false);
  link.setObserver(form);

  const auto length =
      static_cast<std::uint8_t>((static_cast<std::uint16_t>(commandWord) >> 8) & 0xFF);
  const auto code = static_cast<std::uint8_t>(commandWord & 0xFF);
  const int payloadLength = static_cast<std::int8_t>(length) - 5;
  for (int n = 0; n < transactions; ++n) {
    // Exactly as long as the frame length says, so a read past it is caught.
    Bytes payload(payloadLength > 0 ? static_cast<std::size_t>(payloadLength) : 0);
    for (std::uint8_t& b : payload) b = script.next();
    const std::size_t triesBefore = os.tries.size();
    out.clear();
    const std::int32_t r = link.transact(commandWord, label ? "x" : nullptr,
                                         payload.empty() ? nullptr : payload.data(), replyDelay);
    const std::size_t count = os.tries.size() - triesBefore;
    CHECK_PROP(link.header().sequenceNumber == static_cast<std::uint8_t>(n + 1), "sequence");
    if (payloadLength < 0) {
      CHECK_PROP(count == 0 && r == 0 && out.empty(), "a frame length below 5 sends nothing");
      continue;
    }
    const Expected e = expectTransaction(os.tries, triesBefore, count);
    CHECK_PROP(e.complete, "the transaction ended early");
    for (std::size_t i = 0; i < count; ++i)
      checkTry(os.tries[triesBefore + i],
               expectedFrame(length, code, static_cast<std::uint8_t>(n + 1),
                             static_cast<std::uint8_t>(i), payload),
               static_cast<std::uint64_t>(replyDelay));
    CHECK_PROP(r == (e.valid ? e.reply[1] : 0), "reply code " + std::to_string(r));
    CHECK_PROP(link.status() == e.status, "status " + std::to_string(link.status()));
    CHECK_PROP(link.header().tryNumber == e.tryNumber, "try number");
    std::string line = writeCodeLine(e.status, e.tryNumber);
    if (label) line.insert(0, {kSpinner[n % 4], '\r'});
    CHECK_PROP(out == line, out);
  }
}

// --- whole runs of the program ---

// Header sizes that give 1 to 5 blocks; a missing footer adds two zero bytes.
constexpr int kHeaderSizes[] = {-1, 0, 1, 60, 61, 124, 200, 300};

Bytes prepareImage(int headerSize) {
  static int written = -2;
  Bytes header(headerSize > 0 ? static_cast<std::size_t>(headerSize) : 0);
  for (std::size_t i = 0; i < header.size(); ++i) header[i] = static_cast<std::uint8_t>(i * 7 + 3);
  if (written != headerSize) {
    std::remove("header.mgr");
    if (headerSize >= 0)
      std::ofstream("header.mgr", std::ios::binary)
          .write(reinterpret_cast<const char*>(header.data()), static_cast<long>(header.size()));
    written = headerSize;
  }
  if (header.empty()) header = {0, 0};
  Bytes image = {static_cast<std::uint8_t>((header.size() + 2) & 0xFF),
                 static_cast<std::uint8_t>((header.size() + 2) >> 8)};
  image.insert(image.end(), header.begin(), header.end());
  image.push_back(0);
  image.push_back(0);
  return image;
}

void runProgram(Script& script, std::uint8_t flags) {
  const Bytes image = prepareImage(kHeaderSizes[(flags >> 2) & 7]);
  RecordingPlatform os;
  ScriptedDevice device(script);
  os.attach(&device);
  os.keyResult = platform::KeyWait::NoConsole;
  const bool interrupt = (flags & 0x20) != 0;
  if (interrupt) {
    os.interruptSignal = (flags & 0x40) != 0 ? SIGTERM : SIGINT;
    os.interruptAtUs = static_cast<std::uint64_t>(script.next16()) * 20 * kMs;
  }

  std::string out;
  std::string err;
  ui::CapturedOutput output(out, err);
  const char* argv[] = {"baseloader", "--no-wait", (flags & 1) != 0 ? "--fast" : "--no-wait"};
  const int exitCode = runLoader(os, output, 3, const_cast<char**>(argv));

  if (std::getenv("FUZZ_SHOW") != nullptr)  // to see what a seed does
    std::fprintf(stderr, "exit %d after %zu tries, %llu ms\n%s%s", exitCode, os.tries.size(),
                 static_cast<unsigned long long>(os.nowUs() / kMs), out.c_str(), err.c_str());
  const int blocks = static_cast<int>((image.size() + 63) / 64);
  const bool interrupted = interrupt && os.interruptAtUs <= os.nowUs();
  std::string expected = std::to_string(image.size()) + " bytes\n";
  if (interrupted && os.tries.empty()) {
    expected += "Load interrupted before the first block\n";
    CHECK_PROP(out == expected, out);
    CHECK_PROP(exitCode == 128 + os.interruptSignal, std::to_string(exitCode));
    return;
  }
  expected += std::to_string(blocks) + " blocks\n";

  // Split the tries into transactions by their try byte, and check each.
  std::vector<std::pair<std::size_t, std::size_t>> transactions;
  const auto lastAccepted = [&] {
    if (transactions.empty()) return true;
    const Expected e =
        expectTransaction(os.tries, transactions.back().first, transactions.back().second);
    return e.complete && e.valid && e.reply[1] == 0x80 && e.reply.size() >= 7 && e.reply[5] == 0;
  };
  for (std::size_t i = 0; i < os.tries.size(); ++i) {
    if (os.tries[i].attempted.empty()) {
      // A try whose pause the interrupt ended sends nothing: the next block's
      // first, or the next try of the same one.
      CHECK_PROP(interrupted && i + 1 == os.tries.size(), "a try that sent nothing");
      CHECK_PROP(os.tries[i].endUs >= os.interruptAtUs, "a try sent nothing before the interrupt");
      if (lastAccepted())
        transactions.emplace_back(i, 1);
      else
        ++transactions.back().second;
      continue;
    }
    CHECK_PROP(os.tries[i].attempted.size() == 73, "a block frame is 73 bytes");
    if (os.tries[i].attempted[3] == 0)
      transactions.emplace_back(i, 1);
    else
      ++transactions.back().second;
  }
  CHECK_PROP(static_cast<int>(transactions.size()) <= blocks, "more transactions than blocks");

  int expectedExit = -1;
  std::string tail;
  bool wholeDespiteInterrupt = false;
  for (std::size_t j = 0; j < transactions.size(); ++j) {
    const auto [first, count] = transactions[j];
    const int block = blocks - 1 - static_cast<int>(j);
    Bytes payload = {0x44, 0, static_cast<std::uint8_t>(block & 0xFF),
                     static_cast<std::uint8_t>(block >> 8)};
    for (std::size_t i = 0; i < 64; ++i) {
      const std::size_t at = static_cast<std::size_t>(block) * 64 + i;
      payload.push_back(at < image.size() ? image[at] : 0);
    }
    for (std::size_t i = 0; i < count; ++i)
      if (!os.tries[first + i].attempted.empty())
        checkTry(os.tries[first + i],
                 expectedFrame(0x49, 0x18, static_cast<std::uint8_t>(j + 1),
                               static_cast<std::uint8_t>(i), payload),
                 20);
    for (std::size_t i = 0; i < count; ++i)
      CHECK_PROP(!interrupt || os.tries[first + i].startUs < os.interruptAtUs,
                 "a try began after the interrupt");
    expected += "Block " + std::to_string(block) + "\n";

    const bool lastTransaction = j + 1 == transactions.size();
    const Expected e = expectTransaction(os.tries, first, count);
    if (interrupted && lastTransaction) {
      // Ended by the interrupt: its line only if the reply was decided first.
      // A valid reply or a hang-up is decided before the interrupt is looked at.
      const bool decided = e.complete && (e.valid || os.tries[first + count - 1].goneAfter);
      // A block whose acceptance came in first is not where the load stopped.
      const bool accepted =
          decided && e.valid && e.reply[1] == 0x80 && e.reply.size() >= 7 && e.reply[5] == 0;
      if (!accepted || block != 0) {
        if (decided)
          expected += std::string(1, kSpinner[j % 4]) + "\r" + writeCodeLine(e.status, e.tryNumber);
        expected +=
            "Load interrupted at block " + std::to_string(accepted ? block - 1 : block) + "\n";
        expectedExit = 128 + os.interruptSignal;
        break;
      }
      wholeDespiteInterrupt = true;  // block 0 accepted: the load ends as a whole one
    }
    CHECK_PROP(e.complete || wholeDespiteInterrupt, "a transaction ended early");
    expected += std::string(1, kSpinner[j % 4]) + "\r" + writeCodeLine(e.status, e.tryNumber);
    if (!e.valid || e.reply[1] != 0x80 || e.reply.size() < 7) {
      CHECK_PROP(lastTransaction, "a block after a failed one");
      expectedExit = kExitTransferFailed;
      tail = "Error code:4\n";
    } else if (e.reply[5] != 0) {
      CHECK_PROP(lastTransaction, "a block after a refused one");
      expectedExit = kExitRefused;
      tail = std::string("Error code:0\n") + ackText(e.reply[5]) + "\n";
    } else if (block == 0) {
      CHECK_PROP(lastTransaction, "a block after block 0");
      expectedExit = kExitLoaded;
      tail = "Error code:0\nOk\n";
    } else {
      CHECK_PROP(!lastTransaction || interrupted, "the transfer stopped after an accepted block");
    }
  }
  if (!interrupted || wholeDespiteInterrupt) expected += tail + "Done... Press any key\n";
  CHECK_PROP(expectedExit != -1, "no outcome");
  CHECK_PROP(out == expected, "\n--- got:\n" + out + "--- expected:\n" + expected);
  CHECK_PROP(exitCode == expectedExit,
             std::to_string(exitCode) + " instead of " + std::to_string(expectedExit));
  if (exitCode == kExitTransferFailed || exitCode == kExitRefused)
    CHECK_PROP(!err.empty(), "a failed load says why");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  enterScratchFolder("baseloader-fuzz-reply");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script script(data, size);
  const std::uint8_t flags = script.next();
  if ((flags & 0x02) != 0)
    runTransactions(script, flags);
  else
    runProgram(script, flags);
  return 0;
}
