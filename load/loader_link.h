// The device's request/reply protocol on top of a SerialPort, and the block
// transfer of the merged image.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/line_form.h"
#include "load/serial_port.h"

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

  LoaderLink(platform::Platform& os, const PortId& port, std::uint32_t baud);

  virtual std::int32_t transact(std::int16_t commandWord, const char* progressLabel,
                                const std::uint8_t* payload, std::int16_t replyDelayMs);
  virtual bool isOk() const { return status_ == kOk; }
  std::int32_t loadBase(std::uint8_t& ack, const char* progressLabel);
  // loadBase on an image already in memory, as a several-port run sends it.
  std::int32_t loadImage(const std::uint8_t* image, std::size_t size, std::uint8_t& ack,
                         const char* progressLabel);

  // How the last loadBase ended, finer than its status, for the exit code.
  enum class Outcome {
    Accepted,        // every block accepted
    Refused,         // the device acknowledged a block with a non-zero code
    NoValidReply,    // a block got no valid reply in all its tries
    LineGone,        // the line hung up
    WrongReplyCode,  // a valid reply whose code is not the block reply code
    ShortReply,      // a valid reply too short to carry the acknowledgement
    ImageMissing,    // the merged image could not be opened
    ImageUnusable,   // empty, too large, or not readable whole
    Interrupted,     // an interrupt request stopped the transfer
  };

  const FrameHeader& header() const { return header_; }
  Outcome outcome() const { return outcome_; }
  // Frames sent and replies gathered go to standard error as hex lines.
  void setTrace(bool on) { trace_ = on; }
  // The block being sent when the transfer stopped, or the first one not yet
  // accepted when it was interrupted; -1 before any.
  int currentBlock() const { return currentBlock_; }
  // Where the transfer's lines go; the single-port lines unless set.
  void setConsole(LinkConsole& console) { console_ = &console; }
  // Counts of the last loadBase or loadImage.
  int blocksAccepted() const { return blocksAccepted_; }
  int requestsSent() const { return requestsSent_; }
  int retries() const { return retries_; }
  // The status the last transaction ended with (0, 1 or 2); loadBase's own
  // status covers it with 4 when a block fails.
  std::int32_t lastTransactionStatus() const { return lastTransactionStatus_; }
  // The last valid reply was byte for byte the request just sent.
  bool replyWasEcho() const { return lastReplyWasEcho_; }
  // Why the image file would not open for the load (an errno value), or 0.
  int imageOpenError() const { return imageOpenError_; }

 private:
  // Every load starts from nothing: no block, no counts, no outcome yet.
  void beginLoad();
  // Ends a load that sends nothing, saying why the image cannot be used.
  std::int32_t unusableImage(const std::string& why);
  void traceBytes(const char* direction, const std::uint8_t* bytes, int count);
  std::int32_t sendBlocks(const std::uint8_t* image, std::size_t n, std::uint8_t& ack,
                          const char* progressLabel);

  FrameHeader header_;
  int currentBlock_ = -1;
  int lastReplyLength_ = 0;
  bool lastReplyWasEcho_ = false;
  int imageOpenError_ = 0;
  Outcome outcome_ = Outcome::Accepted;
  bool trace_ = false;
  LinkConsole* console_ = &plainConsole();
  int blocksAccepted_ = 0;
  int requestsSent_ = 0;
  int retries_ = 0;
  std::int32_t lastTransactionStatus_ = kOk;
  std::uint64_t traceStartMs_ = 0;
};

// Prints the next spinner character and a carriage return.
void advanceSpinner();
void resetSpinner();
