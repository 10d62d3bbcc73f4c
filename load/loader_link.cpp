#include "load/loader_link.h"

#include <cstring>
#include <string>

#include "protocol/frame.h"

LoaderLink::LoaderLink(platform::Platform& os, const PortId& port, std::uint32_t baud)
    : SerialPort(os, port, baud) {
  header_.sequenceNumber = 0;
  // Taken after the base constructor has tried to open the port, so an open line's own clock is
  // the zero point for event times.
  openedMs_ = nowMs();
}

std::int32_t LoaderLink::transact(std::int16_t commandWord, const char* progressLabel,
                                  const std::uint8_t* payload, std::int16_t replyDelayMs) {
  header_.frameLength = static_cast<std::uint8_t>((commandWord >> 8) & 0xFF);
  header_.commandCode = static_cast<std::uint8_t>(commandWord & 0xFF);
  ++header_.sequenceNumber;
  header_.tryNumber = 0;
  lastReplyLength_ = 0;
  lastReplyWasEcho_ = false;
  const int payloadLength = static_cast<std::int8_t>(header_.frameLength) - 5;
  bool anyBytesSeen = false;
  if (payloadLength < 0) {
    // Not a frame the device can take; nothing is sent.
    status_ = kNoiseOnLine;
    return 0;
  }

  const std::uint32_t delay = replyDelayMs > 0 ? static_cast<std::uint32_t>(replyDelayMs) : 0;
  for (;;) {
    checksum_ = 0;
    purge();
    sleepMs(kTryPauseMs);
    // --fast has no empty read after a reply to absorb a late copy of it or a
    // stray frame: whatever came during the pause is not this request's reply.
    if (fastReplies_) purge();
    status_ = kNoiseOnLine;
    // A cancel that came during the pause: no new try goes out.
    if (cancelRequested() != 0) return 0;

    const std::uint8_t head[frame::kHeaderSize] = {header_.frameLength, header_.commandCode,
                                                   header_.sequenceNumber,
                                                   static_cast<std::uint8_t>(header_.tryNumber)};
    ++requestsSent_;
    write(head, frame::kHeaderSize);
    write(payload, payloadLength);
    const std::uint8_t sum = checksum_;
    write(&sum, 1);
    {
      std::uint8_t sent[128];
      std::memcpy(sent, head, frame::kHeaderSize);
      // A frame of length 5 has no payload, and may be given none.
      if (payloadLength > 0)
        std::memcpy(sent + frame::kHeaderSize, payload, static_cast<std::size_t>(payloadLength));
      sent[frame::kHeaderSize + payloadLength] = sum;
      observer_->trySent({currentBlock_, header_.tryNumber, sent,
                          static_cast<std::size_t>(frame::kHeaderSize + payloadLength + 1),
                          nowMs() - openedMs_});
    }

    sleepMs(delay);
    const int n = readReply();
    if (n > 0) anyBytesSeen = true;
    const bool valid = frame::isValidReply(receive_.get(), static_cast<std::size_t>(n));
    observer_->replyGathered(
        {receive_.get(), static_cast<std::size_t>(n), valid, nowMs() - openedMs_});
    if (valid) {
      status_ = kOk;
      lastReplyLength_ = n;
      lastReplyWasEcho_ =
          n == header_.frameLength && std::memcmp(receive_.get(), head, 4) == 0 &&
          (payloadLength == 0 || std::memcmp(receive_.get() + 4, payload, payloadLength) == 0) &&
          receive_[n - 1] == sum;
      break;
    }
    if (lineGone_) {
      anyBytesSeen = false;
      break;
    }
    if (cancelRequested() != 0) return 0;
    ++header_.tryNumber;
    if (header_.tryNumber >= kMaxTries) break;
    ++retries_;
    observer_->retry();
  }

  if (status_ != kOk && !anyBytesSeen) status_ = kNoLink;
  lastTransactionStatus_ = status_;
  observer_->transactionEnded(
      {static_cast<int>(status_), static_cast<int>(header_.tryNumber), progressLabel != nullptr});
  if (status_ != kOk) return 0;
  return receive_[1];
}

void LoaderLink::beginLoad() {
  status_ = kOk;
  currentBlock_ = -1;
  outcome_ = Outcome::Loaded;
  imageOpenError_ = 0;
  blocksAccepted_ = requestsSent_ = retries_ = 0;
}

std::int32_t LoaderLink::unusableImage(const std::string& why) {
  observer_->imageUnusable(why);
  status_ = kLoadAborted;
  outcome_ = Outcome::ImageUnusable;
  observer_->transferEnded(status_);
  return status_;
}

// Returns 0 although status_ is kImageMissing, so a caller has to look at outcome_ to tell this
// from a finished load.
std::int32_t LoaderLink::imageMissing(int error, std::uint8_t& ack) {
  beginLoad();
  imageOpenError_ = error;
  status_ = kImageMissing;
  ack = 5;
  outcome_ = Outcome::ImageMissing;
  return 0;
}

std::int32_t LoaderLink::imageUnreadable() {
  beginLoad();
  return unusableImage("could not be read");
}

std::int32_t LoaderLink::loadImage(const std::uint8_t* image, std::size_t size, std::uint8_t& ack,
                                   const char* progressLabel) {
  beginLoad();
  return sendBlocks(image, size, ack, progressLabel);
}

std::int32_t LoaderLink::sendBlocks(const std::uint8_t* image, std::size_t n, std::uint8_t& ack,
                                    const char* progressLabel) {
  if (n > static_cast<std::size_t>(kMaxImageBytes))
    return unusableImage("is larger than 32000 bytes");

  // Rounds up: 64 bytes give 127 / 64 = 1 block, 65 give 128 / 64 = 2, and the limit of 32000
  // gives 500.
  const int blocks = static_cast<int>((n + 63) / 64);
  observer_->blockCount(blocks);
  // Must come before the subtraction below, where 0 - 1 would become block 65535.
  if (blocks == 0) return unusableImage("is empty");

  auto block = static_cast<std::uint16_t>(blocks - 1);
  for (;;) {
    currentBlock_ = block;
    std::uint8_t payload[frame::kBlockPayloadSize] = {};
    payload[0] = frame::kBlockMarker;
    // Low byte first: block 499 is 0x01F3 and goes out as F3 01.
    payload[2] = static_cast<std::uint8_t>(block & 0xFF);
    payload[3] = static_cast<std::uint8_t>(block >> 8);
    // The last block is padded with zeros.
    for (std::size_t i = 0, at = static_cast<std::size_t>(block) * frame::kBlockDataSize;
         i < static_cast<std::size_t>(frame::kBlockDataSize) && at + i < n; ++i)
      payload[4 + i] = image[at + i];

    observer_->blockStarted(block);
    const std::int32_t r =
        transact(frame::kBlockCommand, progressLabel, payload, kBlockReplyDelayMs);
    if (cancelRequested() != 0) {
      // A reply that came in whole before the interrupt still counts: the
      // block it accepted is not the one the load stopped at.
      const bool accepted = r == frame::kBlockReplyCode &&
                            lastReplyLength_ >= frame::kBlockReplySize &&
                            receive_[frame::kAckOffset] == 0;
      if (!accepted || block != 0) {
        // Counted where it is shown: its "Write code:0" is already printed.
        if (accepted) {
          currentBlock_ = block - 1;
          ++blocksAccepted_;
          observer_->blockAccepted(block);
        }
        status_ = kLoadAborted;
        outcome_ = Outcome::Interrupted;
        return status_;
      }
      // Block 0 accepted: the load is whole, and ends as one.
    }
    if (r != frame::kBlockReplyCode) {
      if (lineGone_)
        outcome_ = Outcome::LineGone;
      else if (status_ == kOk)  // a valid reply, with another code
        outcome_ = lastReplyWasEcho_ ? Outcome::EchoedRequest : Outcome::WrongReplyCode;
      else
        outcome_ = lastTransactionStatus_ == kNoLink ? Outcome::NoAnswer : Outcome::NoValidReply;
      // Set only after outcome_ is chosen, since that choice reads the status transact left.
      status_ = kLoadAborted;
      break;
    }
    if (lastReplyLength_ < frame::kBlockReplySize) {
      // No acknowledgement byte in this reply; never take a stale one.
      outcome_ = Outcome::ShortReply;
      status_ = kLoadAborted;
      break;
    }
    ack = receive_[frame::kAckOffset];
    // A refusal is still a good exchange: status_ stays kOk, and the nonzero ack and outcome_
    // carry the news.
    if (ack != 0) {
      outcome_ = Outcome::Refused;
      break;
    }
    ++blocksAccepted_;
    observer_->blockAccepted(block);
    // Tested before the decrement because block is unsigned and would wrap past 0.
    if (block == 0) break;
    --block;
  }

  observer_->transferEnded(status_);
  return status_;
}
