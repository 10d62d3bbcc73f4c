// Several simulated lines at once, for several-port runs: each port has its
// own line, device and clock. A thread is bound to a line when it opens that
// line's device; from then on its reads, writes, pauses and clock are that
// line's, so every port keeps simulated time of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/simulated/simulated_platform.h"
#include "platform/simulated/simulated_process.h"

namespace platform {

class SimulatedStation final : public Platform {
 public:
  SimulatedStation();

  // A new line whose device opens under `name` (COMn, or a path).
  SimulatedPlatform& addLine(const std::string& name);
  SimulatedPlatform& line(const std::string& name) { return *lines_.at(name); }

  // A line whose clock reaches its scripted signal waits there (in real
  // time) until a coordinator has looked at the count twice since, having
  // acted on it in between: a coordinator as quick as the line's clock.
  bool holdAtSignal = false;

  // The console of the main thread.
  KeyWait keyResult = KeyWait::NoConsole;
  int keyWaits = 0;
  bool interruptsCaught = false;
  bool liveOutput = false;
  int columns = 80;
  std::vector<PortInfo> ports;  // what the port list shows
  std::set<std::string> systemConsoles;
  // The gates' programs, on the bound line's clock.
  SimulatedPrograms programs;

  std::string comDeviceName(int portNumber) const override;
  bool buildSettings(const char* text, LineSettings& out) override;
  // The line of that port, on its own clock; this thread is bound to it.
  std::unique_ptr<SerialLine> openLine(const std::string& name) override;
  Handle openDevice(const std::string& name) override;
  bool setSettings(Handle h, const LineSettings& settings) override;
  bool setTimeouts(Handle h, const Timeouts& timeouts) override;
  void clearErrors(Handle h) override;
  void purge(Handle h) override;
  std::uint32_t write(Handle h, const std::uint8_t* bytes, std::uint32_t count) override;
  ReadResult read(Handle h, std::uint8_t* into, std::uint32_t maxCount) override;
  void setStop(Handle h, const Stop* stop) override;
  bool close(Handle h) override;
  OpenError lastOpenError() const override;
  std::FILE* createNewFile(const std::string& name) override { return files_.createNewFile(name); }
  bool syncFile(std::FILE* file) override { return files_.syncFile(file); }
  bool replaceFile(const std::string& from, const std::string& to) override {
    return files_.replaceFile(from, to);
  }
  Handle openAppendFile(const std::string& path, std::string& error) override {
    return files_.openAppendFile(path, error);
  }
  bool appendToFile(Handle file, const std::string& bytes, std::string& error) override {
    return files_.appendToFile(file, bytes, error);
  }
  void closeAppendFile(Handle file) override { files_.closeAppendFile(file); }
  bool namesAppendFile(const std::string& path, Handle file) override {
    return files_.namesAppendFile(path, file);
  }
  bool appendAfterLastLine(Handle file, std::uint32_t waitMs, const Compose& compose,
                           std::string& error) override {
    return files_.appendAfterLastLine(file, waitMs, compose, error);
  }
  long appendWithin(Handle file, const std::string& bytes, std::uint32_t ms,
                    std::string& error) override {
    return files_.appendWithin(file, bytes, ms, error);
  }
  bool checkAppendFile(const std::string& path, std::string& error) override {
    return files_.checkAppendFile(path, error);
  }
  bool sha256(const std::uint8_t* data, std::size_t size, Digest& digest) override {
    return files_.sha256(data, size, digest);
  }
  std::string hostName() override { return "simulated-station"; }
  bool startLiveOutput() override { return liveOutput; }
  void endLiveOutput() override {}
  int outputColumns() override { return columns; }
  std::vector<PortInfo> listPorts() override { return ports; }
  // Each device as its own line sees it.
  std::vector<PortCheck> checkDevices(const std::vector<std::string>& names) override;
  ClaimResult claimPort(const std::string& key) override { return claimSimulatedPort(key); }
  ProcessResult runProcess(const ProcessRequest& request, const Stop* stop) override {
    return programs.run(request, stop, bound());
  }
  bool isSystemConsole(const std::string& name) const override {
    return systemConsoles.contains(name);
  }
  // On a bound thread, its line's; the main thread's pauses take no time.
  void sleepMs(std::uint32_t ms) override;
  void pauseMs(std::uint32_t ms, const Stop* stop) override;
  std::uint64_t nowMs() override;
  KeyWait waitForKey() override;
  KeyWait finalWait(const std::string& /*prompt*/) override { return waitForKey(); }
  void catchInterrupts() override { interruptsCaught = true; }
  // On a bound thread, its line's; elsewhere what the lines have seen of
  // theirs, each line's script standing for the same signals of one process.
  SignalCount signalCount() const override;
  // No simulated time; a millisecond of real time keeps a coordinator's loop
  // from spinning.
  void waitForSignal(std::uint32_t ms) override;
  // A signal that comes now, on every line.
  void raise(int signal);

 private:
  SimulatedPlatform* bound() const;
  void holdForCoordinator();

  std::uint64_t id_;
  SimulatedPlatform files_;  // files and settings texts, shared by all
  std::map<std::string, std::unique_ptr<SimulatedPlatform>> lines_;
  mutable std::mutex looksMutex_;
  mutable std::condition_variable looked_;
  mutable long long looks_ = 0;  // the coordinator's looks at the count
};

}  // namespace platform
