// A SerialLine over a handle of a platform's serial lines, on that platform's
// clock: the form POSIX, Win32 and each simulated line give their lines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/lines.h"
#include "platform/timing.h"

namespace platform {

// Owns its handle and closes it on destruction, while the SerialLines and Time it refers to must
// outlive it. kInvalidHandle marks a closed line: device calls then fail or do nothing without
// reaching the platform.
class HandleLine final : public SerialLine {
 public:
  HandleLine(SerialLines& lines, Time& clock, Handle handle)
      : lines_(lines), clock_(clock), handle_(handle) {}
  ~HandleLine() override { close(); }
  // A copy would close the same handle a second time.
  HandleLine(const HandleLine&) = delete;
  HandleLine& operator=(const HandleLine&) = delete;

  // Null when the device would not open.
  static std::unique_ptr<SerialLine> open(SerialLines& lines, Time& clock,
                                          const std::string& name) {
    const Handle handle = lines.openDevice(name);
    if (handle == kInvalidHandle) return nullptr;
    return std::make_unique<HandleLine>(lines, clock, handle);
  }

  bool setSettings(const LineSettings& settings) override {
    return handle_ != kInvalidHandle && lines_.setSettings(handle_, settings);
  }
  bool setTimeouts(const Timeouts& timeouts) override {
    return handle_ != kInvalidHandle && lines_.setTimeouts(handle_, timeouts);
  }
  void clearErrors() override {
    if (handle_ != kInvalidHandle) lines_.clearErrors(handle_);
  }
  void purge() override {
    if (handle_ != kInvalidHandle) lines_.purge(handle_);
  }
  std::uint32_t write(const std::uint8_t* bytes, std::uint32_t count) override {
    return handle_ != kInvalidHandle ? lines_.write(handle_, bytes, count) : 0;
  }
  ReadResult read(std::uint8_t* into, std::uint32_t maxCount) override {
    return handle_ != kInvalidHandle ? lines_.read(handle_, into, maxCount) : ReadResult{};
  }
  bool close() override {
    if (handle_ == kInvalidHandle) return false;
    // Detached while the handle is still valid, so the platform is not left with a Stop for a
    // closed line.
    lines_.setStop(handle_, nullptr);
    const bool closed = lines_.close(handle_);
    // Cleared even when the platform reports a failed close, so the destructor does not try the
    // same handle again.
    handle_ = kInvalidHandle;
    return closed;
  }
  // Kept here as well as passed on, because reads wait in lines_ but pauses wait in clock_. The
  // Stop must outlive its use by either; null detaches it.
  void setStop(const Stop* stop) override {
    stop_ = stop;
    if (handle_ != kInvalidHandle) lines_.setStop(handle_, stop);
  }
  // Needs no handle, so it still pauses after close(), and stop_ can still cut that pause short.
  void sleepMs(std::uint32_t ms) override { clock_.pauseMs(ms, stop_); }
  std::uint64_t nowMs() override { return clock_.nowMs(); }

 private:
  SerialLines& lines_;
  Time& clock_;
  Handle handle_;
  const Stop* stop_ = nullptr;
};

}  // namespace platform
