// The platform seam on simulated time: a serial line with a device model on
// the far end, a clock that only the loader's own waits advance, and scripted
// files, keys and interrupts. A silent device's 100 tries cost milliseconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/handle_line.h"
#include "platform/platform.h"

namespace platform {

class SimulatedPlatform;

// Claims on simulated time live in one registry for the whole process, so
// that two simulated stations in one test meet as two processes would.
ClaimResult claimSimulatedPort(const std::string& key);

// The peer at the far end of the simulated line.
class SimulatedDevice {
 public:
  virtual ~SimulatedDevice() = default;
  // The loader wrote these bytes; the last one left the line at line.nowUs().
  virtual void received(SimulatedPlatform& line, const std::uint8_t* bytes, std::size_t count) = 0;
};

class SimulatedPlatform : public Platform {
 public:
  struct Event {
    enum Kind { Read, Sleep, Write, Purge } kind;
    std::uint64_t atUs;      // when it began
    std::uint64_t lengthUs;  // how long it took
    std::uint32_t count;     // bytes read or written, or the pause in ms
  };

  SimulatedPlatform();

  // --- the far end ---
  void attach(SimulatedDevice* device) { device_ = device; }
  // Bytes that arrive at the loader starting at time atUs, one every byteUs.
  void deliver(std::uint64_t atUs, const std::vector<std::uint8_t>& bytes,
               std::uint64_t byteUs = 0);
  // From atUs on the line is gone, as with an unplugged adapter.
  void hangUpAt(std::uint64_t atUs) { hangupAtUs_ = atUs; }
  std::uint64_t nowUs() const { return nowUs_; }

  // --- what the test sets up ---
  std::set<std::string> devices{"COM1"};  // names that open
  bool rejectSettingsText = false;
  bool failSetSettings = false;
  bool failSetTimeouts = false;
  std::uint32_t baudPerByte = 57600;      // wire time of a written byte, 10 bits a byte
  std::uint32_t writeLimit = UINT32_MAX;  // a write transfers at most this many bytes
  int opensAllowed = INT32_MAX;           // later opens fail as if the device had gone
  bool readsEmptyAtOnce = false;  // every read returns at once with no byte, whatever its timeouts
  KeyWait keyResult = KeyWait::Key;
  std::uint64_t keyAtUs = 0;  // when the key is pressed
  int interruptSignal = 0;    // signal to raise at interruptAtUs
  std::uint64_t interruptAtUs = UINT64_MAX;
  // A signal that comes now, from any thread, as the handler would count it.
  void raise(int signal);
  // Called on the line's thread when its clock first reaches the scripted signal.
  std::function<void()> onSignal;
  std::vector<PortInfo> ports;
  bool liveOutput = false;  // standard output is a terminal that takes VT escapes
  int columns = 80;
  std::set<std::string> systemConsoles;
  std::function<void(const std::string&)> onOpen;  // called at each successful open
  // What a check without opening sees: devices this user may not open, and
  // devices that another program holds (device -> "name (pid n)"); an open
  // of a held one is refused.
  std::set<std::string> deniedDevices;
  std::map<std::string, std::string> heldDevices;

  // --- what the test reads back ---
  std::vector<Event> events;
  std::vector<std::string> opened;  // device names, in order of successful opens
  std::vector<LineSettings> settingsApplied;
  std::vector<Timeouts> timeoutsApplied;
  int closes = 0;
  int keyWaits = 0;
  std::vector<std::string> finalPrompts;  // the prompt of each final wait
  bool openDuringKeyWait = false;         // the line was open when the last key wait began
  bool interruptsCaught = false;
  bool isOpen() const { return open_; }

  std::size_t countEvents(Event::Kind kind) const;

  // Platform
  std::string comDeviceName(int portNumber) const override;
  bool buildSettings(const char* text, LineSettings& out) override;
  std::unique_ptr<SerialLine> openLine(const std::string& name) override {
    return HandleLine::open(*this, *this, name);
  }
  Handle openDevice(const std::string& name) override;
  bool setSettings(Handle h, const LineSettings& settings) override;
  bool setTimeouts(Handle h, const Timeouts& timeouts) override;
  void clearErrors(Handle h) override;
  void purge(Handle h) override;
  std::uint32_t write(Handle h, const std::uint8_t* bytes, std::uint32_t count) override;
  ReadResult read(Handle h, std::uint8_t* into, std::uint32_t maxCount) override;
  void setStop(Handle /*h*/, const Stop* stop) override { stop_ = stop; }
  bool close(Handle h) override;
  OpenError lastOpenError() const override { return lastOpenError_; }
  std::FILE* createNewFile(const std::string& name) override;
  bool syncFile(std::FILE* file) override;
  bool replaceFile(const std::string& from, const std::string& to) override;
  Handle openAppendFile(const std::string& path, std::string& error) override;
  bool appendToFile(Handle file, const std::string& bytes, std::string& error) override;
  bool appendAfterLastLine(Handle file, std::uint32_t waitMs, const Compose& compose,
                           std::string& error) override;
  long appendWithin(Handle file, const std::string& bytes, std::uint32_t ms,
                    std::string& error) override;
  void closeAppendFile(Handle file) override;
  bool namesAppendFile(const std::string& path, Handle file) override;
  bool checkAppendFile(const std::string& path, std::string& error) override;
  bool sha256(const std::uint8_t* data, std::size_t size, Digest& digest) override;
  std::string hostName() override { return "simulated-host"; }
  bool startLiveOutput() override { return liveOutput; }
  void endLiveOutput() override {}
  int outputColumns() override { return columns; }
  std::vector<PortInfo> listPorts() override { return ports; }
  std::vector<PortCheck> checkDevices(const std::vector<std::string>& names) override;
  ClaimResult claimPort(const std::string& key) override { return claimSimulatedPort(key); }
  bool isSystemConsole(const std::string& name) const override {
    return systemConsoles.contains(name);
  }
  void sleepMs(std::uint32_t ms) override;
  void pauseMs(std::uint32_t ms, const Stop* stop) override;
  std::uint64_t nowMs() override { return nowUs_ / 1000; }
  KeyWait waitForKey() override;
  KeyWait finalWait(const std::string& prompt) override {
    finalPrompts.push_back(prompt);
    return waitForKey();
  }
  void catchInterrupts() override { interruptsCaught = true; }
  // The scripted signal once this line's clock has reached it, and those raised.
  SignalCount signalCount() const override;
  // What another thread may read of it: the scripted signal as the line's own
  // waits last saw its clock.
  SignalCount signalCountSeen() const;
  // The scripted signal cuts it short, if it comes meanwhile.
  void waitForSignal(std::uint32_t ms) override;

 private:
  struct Incoming {
    std::uint64_t atUs;
    std::uint8_t byte;
  };
  // A wait of the line ends early at its stop: at once once requested, and
  // for a stop made by signals at the first interrupt request.
  std::uint64_t waitUntil(std::uint64_t endUs, const Stop* stop) const;
  // After the clock moved: whether it has reached the scripted signal.
  void noteTime();
  SignalCount withRaised(bool scripted) const;

  SimulatedDevice* device_ = nullptr;
  std::deque<Incoming> incoming_;  // in arrival order
  std::uint64_t nowUs_ = 0;
  std::uint64_t hangupAtUs_ = UINT64_MAX;
  Timeouts timeouts_;
  bool open_ = false;
  OpenError lastOpenError_;
  const Stop* stop_ = nullptr;
  // What other threads read; copied with the platform, as a test's fresh one is.
  struct Signals {
    std::atomic<bool> scriptedReached{false};
    std::atomic<int> interrupts{0};  // raised
    std::atomic<int> ending{0};
    Signals() = default;
    Signals(const Signals& o) { *this = o; }
    Signals& operator=(const Signals& o) {
      scriptedReached = o.scriptedReached.load();
      interrupts = o.interrupts.load();
      ending = o.ending.load();
      return *this;
    }
  } signals_;
};

// A device that answers block requests. Frames are gathered from the bytes
// written; each whole frame goes to `respond`, whose reply is delivered.
class BlockDevice : public SimulatedDevice {
 public:
  struct Request {
    std::uint8_t length, command, sequence, tryNumber;
    std::uint16_t block;
    std::vector<std::uint8_t> frame;  // the whole frame as sent
    bool checksumOk;
  };
  struct Reply {
    std::vector<std::vector<std::uint8_t>> pieces;  // empty: no answer
    std::uint64_t delayUs = 2000;                   // from the request's end to the first piece
    std::uint64_t gapUs = 10000;                    // between pieces
    std::uint64_t byteUs = 174;                     // 57600 baud
    bool hangUp = false;                            // the line goes right after the reply
  };
  using Responder = std::function<Reply(const Request&)>;

  // The reply a sound device gives: 07 80 seq lo hi ack sum.
  static std::vector<std::uint8_t> blockReply(const Request& request, std::uint8_t ack = 0,
                                              std::uint8_t code = 0x80);

  explicit BlockDevice(Responder respond = {});
  void received(SimulatedPlatform& line, const std::uint8_t* bytes, std::size_t count) override;

  std::vector<Request> requests;                  // every whole frame seen
  std::vector<std::vector<std::uint8_t>> blocks;  // data of each block, by number, as last accepted

 private:
  Responder respond_;
  std::vector<std::uint8_t> pending_;
};

}  // namespace platform
