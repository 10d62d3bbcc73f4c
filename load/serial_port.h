// One serial port, opened exclusively with fixed line settings and 1 ms
// timeouts, with the receive buffer every reply is read into.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "load/cancel.h"
#include "platform/platform.h"
#include "ports/port_id.h"

class SerialPort {
 public:
  static constexpr int kReceiveBufferSize = 10000;
  static constexpr std::uint32_t kReadChunk = 1000;
  static constexpr int kReadsPerReply = 10;
  static constexpr std::uint32_t kReadPauseMs = 20;
  // All five 1 ms: a read waits up to 1001 ms for its first byte.
  static constexpr platform::Timeouts kTimeouts{1, 1, 1, 1, 1};

  // LinkStatus values.
  static constexpr std::int32_t kOk = 0;
  static constexpr std::int32_t kNoiseOnLine = 1;
  static constexpr std::int32_t kNoLink = 2;
  static constexpr std::int32_t kUnknownAnswer = 3;
  static constexpr std::int32_t kLoadAborted = 4;
  static constexpr std::int32_t kImageMissing = 5;

  SerialPort(platform::Platform& os, const PortId& port, std::uint32_t baud);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  int open(const PortId& port, std::uint32_t baud);
  bool close();
  void purge();
  bool write(const std::uint8_t* bytes, std::int32_t count);
  int readReply();
  virtual const char* statusText() const;

  bool isOpen() const { return openFlag_ != 0; }
  std::int32_t status() const { return status_; }
  // True once a read reported that the line hung up; it stays gone.
  bool lineGone() const { return lineGone_; }
  const std::uint8_t* receiveBuffer() const { return receive_.get(); }
  std::uint8_t checksum() const { return checksum_; }

  // End a reply as soon as the bytes gathered form a whole frame, instead of
  // waiting for the empty read after it.
  void setFastReplies(bool fast) { fastReplies_ = fast; }
  // The run's request to stop, which ends the line's reads and pauses at
  // once and cuts a reply short; until one is set, the platform's interrupt
  // requests, seen between two reads. It must outlive the port.
  void setCancel(const load::CancelToken& cancel) {
    cancel_ = &cancel;
    if (line_) line_->setStop(&cancel.stop());
  }
  int cancelRequested() const {
    return cancel_ != nullptr ? cancel_->requested() : os_.interruptRequest();
  }
  platform::Platform& platform() const { return os_; }
  // The line's clock while it is open; the platform's for a port that never
  // opened or has closed, which has nothing left to time.
  std::uint64_t nowMs() { return line_ ? line_->nowMs() : os_.nowMs(); }
  void sleepMs(std::uint32_t ms) {
    if (line_)
      line_->sleepMs(ms);
    else
      os_.sleepMs(ms);
  }

 protected:
  void waitOutEmptyRead(std::uint64_t startMs, std::uint32_t requested);

  platform::Platform& os_;
  std::unique_ptr<platform::SerialLine> line_;
  std::unique_ptr<std::uint8_t[]> receive_;
  std::uint8_t checksum_ = 0;
  std::int32_t status_ = kOk;
  std::int32_t openFlag_ = 0;
  bool lineGone_ = false;
  bool fastReplies_ = false;
  const load::CancelToken* cancel_ = nullptr;
};

// The text of a LinkStatus value.
const char* linkStatusText(std::int32_t status);
