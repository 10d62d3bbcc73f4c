// The device's request/reply protocol on top of a SerialPort, and the block
// transfer of an image in memory. What happens is told to an observer as
// typed events; the link itself prints nothing and reads no file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "load/events.h"
#include "load/serial_port.h"
#include "protocol/outcome.h"

// The four header bytes of the request being sent, in line order.
struct FrameHeader {
  std::uint8_t frameLength = 0;
  std::uint8_t commandCode = 0;
  std::uint8_t sequenceNumber = 0;
  std::int8_t tryNumber = 0;
};

// The leaf of the hierarchy: its destructor, like SerialPort's, is not virtual.
class LoaderLink final : public SerialPort {
 public:
  static constexpr int kMaxTries = 100;
  static constexpr std::uint32_t kTryPauseMs = 30;
  static constexpr std::int16_t kBlockReplyDelayMs = 20;
  static constexpr int kMaxImageBytes = 32000;
  static constexpr const char* kImageFile = "r640_ext.mgr";

  using Outcome = protocol::Outcome;

  LoaderLink(platform::Platform& os, const PortId& port, std::uint32_t baud);

  virtual std::int32_t transact(std::int16_t commandWord, const char* progressLabel,
                                const std::uint8_t* payload, std::int16_t replyDelayMs);
  virtual bool isOk() const { return status_ == kOk; }
  // The block transfer of an image, last block first.
  std::int32_t loadImage(const std::uint8_t* image, std::size_t size, std::uint8_t& ack,
                         const char* progressLabel);
  // Ends a load whose image would not open (`error` is the errno value):
  // status field 5, acknowledgement 5, nothing sent.
  std::int32_t imageMissing(int error, std::uint8_t& ack);
  // Ends a load whose image could not be read whole; nothing sent.
  std::int32_t imageUnreadable();

  const FrameHeader& header() const { return header_; }
  // How the last load ended, finer than its status.
  Outcome outcome() const { return outcome_; }
  // Where the transfer's events go; nowhere unless set.
  void setObserver(load::TransferObserver& observer) { observer_ = &observer; }
  // The block being sent when the transfer stopped, or the first one not yet
  // accepted when it was interrupted; -1 before any.
  int currentBlock() const { return currentBlock_; }
  // Counts of the last load.
  int blocksAccepted() const { return blocksAccepted_; }
  int requestsSent() const { return requestsSent_; }
  int retries() const { return retries_; }
  // The status the last transaction ended with (0, 1 or 2); the load's own
  // status covers it with 4 when a block fails.
  std::int32_t lastTransactionStatus() const { return lastTransactionStatus_; }
  // The last valid reply was byte for byte the request just sent.
  bool replyWasEcho() const { return lastReplyWasEcho_; }
  // Why the image would not open for the load (an errno value), or 0.
  int imageOpenError() const { return imageOpenError_; }

 private:
  // Every load starts from nothing: no block, no counts, no outcome yet.
  void beginLoad();
  // Ends a load that sends nothing, saying why the image cannot be used.
  std::int32_t unusableImage(const std::string& why);
  std::int32_t sendBlocks(const std::uint8_t* image, std::size_t n, std::uint8_t& ack,
                          const char* progressLabel);

  FrameHeader header_;
  int currentBlock_ = -1;
  int lastReplyLength_ = 0;
  bool lastReplyWasEcho_ = false;
  int imageOpenError_ = 0;
  Outcome outcome_ = Outcome::Loaded;
  load::TransferObserver nobody_;
  load::TransferObserver* observer_ = &nobody_;
  int blocksAccepted_ = 0;
  int requestsSent_ = 0;
  int retries_ = 0;
  std::int32_t lastTransactionStatus_ = kOk;
  std::uint64_t openedMs_ = 0;
};
