/*
 * Opens a serial line, configures it, and moves bytes through it, assembling each reply from
 * several short reads. Whether open() succeeded is kept in openFlag_, so code that uses the
 * constructor learns it through isOpen(). With no line, write() refuses a nonempty buffer and
 * readReply() returns 0. Each reply overwrites the receive buffer from its start, so earlier bytes
 * must be used before the next readReply().
 */
#include "load/serial_port.h"

#include <cstdio>

#include "ports/argument.h"
#include "protocol/frame.h"

const char* linkStatusText(std::int32_t status) {
  switch (status) {
    case SerialPort::kOk:
      return "Ok";
    case SerialPort::kNoiseOnLine:
      return "Noise on line";
    case SerialPort::kNoLink:
      return "No link";
    case SerialPort::kUnknownAnswer:
      return "Unknown answer";
    default:
      return "Unknown error";
  }
}

SerialPort::SerialPort(platform::Platform& os, const PortId& port, std::uint32_t baud)
    // Zeroed, so no byte of the buffer is ever undefined.
    : os_(os), receive_(new std::uint8_t[kReceiveBufferSize]()) {
  open(port, baud);
}

SerialPort::~SerialPort() { close(); }

// Returns 1 once the line is fully configured, 0 otherwise. A failure after openLine() closes the
// line again, so no half-configured device stays held.
int SerialPort::open(const PortId& port, std::uint32_t baud) {
  openFlag_ = 0;
  status_ = kOk;

  char text[64];
  std::snprintf(text, sizeof text, "baud=%lu parity=N data=8 stop=1",
                static_cast<unsigned long>(baud));
  platform::LineSettings settings;
  if (!os_.buildSettings(text, settings)) return 0;

  const std::string name = ports::deviceName(os_, port);
  settings.dtr = platform::LineControl::Disable;
  settings.rts = platform::LineControl::Disable;

  if (name.empty()) return 0;
  line_ = os_.openLine(name);
  if (!line_) return 0;
  // A cancel token set earlier survives close(), so a reopened line has to be given its stop
  // again.
  if (cancel_ != nullptr) line_->setStop(&cancel_->stop());

  if (!line_->setSettings(settings)) {
    close();
    return 0;
  }
  if (!line_->setTimeouts(kTimeouts)) {
    close();
    return 0;
  }
  purge();
  lineGone_ = false;
  openFlag_ = 1;
  return 1;
}

bool SerialPort::close() {
  bool closed = false;
  if (line_) {
    closed = line_->close();
    line_.reset();
  }
  openFlag_ = 0;
  return closed;
}

void SerialPort::purge() {
  if (!line_) return;
  line_->clearErrors();
  line_->purge();
}

// A count of 0 succeeds without a line; a negative one fails. The running checksum takes in only
// the bytes the line accepted, even when a short write returns false.
bool SerialPort::write(const std::uint8_t* bytes, std::int32_t count) {
  if (count <= 0) return count == 0;
  if (!line_) return false;
  std::uint32_t written = line_->write(bytes, static_cast<std::uint32_t>(count));
  if (written > static_cast<std::uint32_t>(count)) written = static_cast<std::uint32_t>(count);
  checksum_ = frame::sum8(bytes, written, checksum_);
  return written == static_cast<std::uint32_t>(count);
}

int SerialPort::readReply() {
  int readsLeft = kReadsPerReply;
  int total = 0;
  int room = kReceiveBufferSize;
  if (!line_ || lineGone_) return 0;

  while (readsLeft != 0) {
    const std::uint32_t want =
        room < static_cast<int>(kReadChunk) ? static_cast<std::uint32_t>(room) : kReadChunk;
    const std::uint64_t readStartMs = line_->nowMs();
    const platform::ReadResult r = line_->read(receive_.get() + total, want);
    // Never trust a count beyond what was asked for.
    const int n = static_cast<int>(r.count > want ? want : r.count);
    total += n;
    // Bytes that came with the hang-up still count in the total; later calls return 0 at once.
    if (r.lineGone) {
      lineGone_ = true;
      break;
    }
    if (cancelRequested() != 0) break;
    if (n == 0) waitOutEmptyRead(readStartMs, want);
    if (fastReplies_ && frame::holdsCompleteFrame(receive_.get(), static_cast<std::size_t>(total)))
      break;
    if (n > 0) {
      line_->sleepMs(kReadPauseMs);
      --readsLeft;
    } else {
      --readsLeft;
      if (readsLeft == 0) break;
      if (total > 0) break;
      line_->sleepMs(kReadPauseMs);
    }
    room -= n;
    if (room == 0) break;
  }
  return total;
}

void SerialPort::waitOutEmptyRead(std::uint64_t startMs, std::uint32_t requested) {
  // An empty read lasts its whole timeout. One that comes back sooner (a line
  // some platform reports at once, as Wine does for a hung-up one) would turn
  // the tries into a busy loop and shorten every wait they are counted in.
  const std::uint64_t dueMs = std::uint64_t{kTimeouts.readTotalConstant} +
                              std::uint64_t{kTimeouts.readTotalMultiplier} * requested;
  const std::uint64_t spentMs = nowMs() - startMs;
  // With 1000 bytes requested, dueMs is 1 + 1 * 1000 = 1001, so a read back after 201 ms sleeps
  // another 800. Comparing first keeps the unsigned subtraction from wrapping.
  if (spentMs < dueMs) sleepMs(static_cast<std::uint32_t>(dueMs - spentMs));
}

const char* SerialPort::statusText() const { return linkStatusText(status_); }
