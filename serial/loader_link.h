// The device's request/reply protocol on top of a SerialPort, and the block
// transfer of the merged image.
#pragma once

#include <cstdint>

#include "serial/serial_port.h"

// The four header bytes of the request being sent, in line order.
struct FrameHeader {
  std::uint8_t frameLength = 0;
  std::uint8_t commandCode = 0;
  std::uint8_t sequenceNumber = 0;
  std::int8_t tryNumber = 0;
};

class LoaderLink : public SerialPort {
 public:
  static constexpr int kMaxTries = 100;
  static constexpr std::uint32_t kTryPauseMs = 30;
  static constexpr std::int16_t kBlockReplyDelayMs = 20;
  static constexpr int kMaxImageBytes = 32000;

  LoaderLink(platform::Platform& os, const PortId& port, std::uint32_t baud);

  virtual std::int32_t transact(std::int16_t commandWord, const char* progressLabel,
                                const std::uint8_t* payload, std::int16_t replyDelayMs);
  virtual bool isOk() const { return status_ == kOk; }
  std::int32_t loadBase(std::uint8_t& ack, const char* progressLabel);

  const FrameHeader& header() const { return header_; }
  // The block being sent when the transfer stopped or was interrupted; -1 before any.
  int currentBlock() const { return currentBlock_; }

 private:
  FrameHeader header_;
  int currentBlock_ = -1;
};

// Prints the next spinner character and a carriage return.
void advanceSpinner();
void resetSpinnerForTests();
