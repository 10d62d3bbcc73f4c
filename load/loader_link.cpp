#include "load/loader_link.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "protocol/frame.h"
#include "ui/output.h"

namespace {
const char kSpinner[] = "/-\\|";
int spinnerIndex = 0;

}  // namespace

void advanceSpinner() {
  const char chars[3] = {kSpinner[spinnerIndex], '\r', '\0'};
  printText(chars);
  ++spinnerIndex;
  if (kSpinner[spinnerIndex] == '\0') spinnerIndex = 0;
}

void resetSpinner() { spinnerIndex = 0; }

LoaderLink::LoaderLink(platform::Platform& os, const PortId& port, std::uint32_t baud)
    : SerialPort(os, port, baud) {
  header_.sequenceNumber = 0;
  traceStartMs_ = os_.nowMs();
}

void LoaderLink::traceBytes(const char* direction, const std::uint8_t* bytes, int count) {
  if (!trace_) return;
  const std::uint64_t ms = os_.nowMs() - traceStartMs_;
  std::string line(32 + 3 * static_cast<std::size_t>(count), '\0');
  int at = std::snprintf(line.data(), line.size(), "%7llu.%03llu %s",
                         static_cast<unsigned long long>(ms / 1000),
                         static_cast<unsigned long long>(ms % 1000), direction);
  if (count == 0) at += std::snprintf(line.data() + at, line.size() - at, " (nothing)");
  for (int i = 0; i < count; ++i)
    at += std::snprintf(line.data() + at, line.size() - at, " %02X", bytes[i]);
  line.resize(static_cast<std::size_t>(at));
  console_->diagnostic(line);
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
    os_.sleepMs(kTryPauseMs);
    // --fast has no empty read after a reply to absorb a late copy of it or a
    // stray frame: whatever came during the pause is not this request's reply.
    if (fastReplies_) purge();
    status_ = kNoiseOnLine;

    const std::uint8_t head[frame::kHeaderSize] = {header_.frameLength, header_.commandCode,
                                                   header_.sequenceNumber,
                                                   static_cast<std::uint8_t>(header_.tryNumber)};
    ++requestsSent_;
    write(head, frame::kHeaderSize);
    write(payload, payloadLength);
    const std::uint8_t sum = checksum_;
    write(&sum, 1);
    if (trace_) {
      std::string sent(reinterpret_cast<const char*>(head), frame::kHeaderSize);
      sent.append(reinterpret_cast<const char*>(payload), static_cast<std::size_t>(payloadLength));
      sent.push_back(static_cast<char>(sum));
      traceBytes(">", reinterpret_cast<const std::uint8_t*>(sent.data()),
                 static_cast<int>(sent.size()));
    }

    os_.sleepMs(delay);
    const int n = readReply();
    traceBytes("<", receive_.get(), n);
    if (n > 0) anyBytesSeen = true;
    if (frame::isValidReply(receive_.get(), static_cast<std::size_t>(n))) {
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
    if (os_.interruptRequest() != 0) return 0;
    ++header_.tryNumber;
    if (header_.tryNumber >= kMaxTries) break;
    ++retries_;
    console_->retry();
  }

  if (status_ != kOk && !anyBytesSeen) status_ = kNoLink;
  lastTransactionStatus_ = status_;
  console_->writeCode(static_cast<int>(status_), static_cast<int>(header_.tryNumber),
                      progressLabel != nullptr);
  if (status_ != kOk) return 0;
  return receive_[1];
}

void LoaderLink::beginLoad() {
  status_ = kOk;
  currentBlock_ = -1;
  outcome_ = Outcome::Accepted;
  blocksAccepted_ = requestsSent_ = retries_ = 0;
}

std::int32_t LoaderLink::unusableImage(const std::string& why) {
  console_->diagnostic(std::string("The image \"") + kImageFile + "\" " + why +
                       "; nothing was sent.");
  status_ = kLoadAborted;
  outcome_ = Outcome::ImageUnusable;
  console_->errorCode(status_);
  return status_;
}

std::int32_t LoaderLink::loadBase(std::uint8_t& ack, const char* progressLabel) {
  beginLoad();

  std::FILE* file = std::fopen(kImageFile, "rb");
  // Another loader in this folder may be replacing the image this moment, and
  // Windows refuses the open meanwhile; that lasts milliseconds.
  for (int retry = 0; file == nullptr && errno == EACCES && retry < 100; ++retry) {
    os_.sleepMs(10);
    file = std::fopen(kImageFile, "rb");
  }
  imageOpenError_ = file == nullptr ? errno : 0;
  if (file == nullptr) {
    status_ = kImageMissing;
    ack = 5;
    outcome_ = Outcome::ImageMissing;
    return 0;
  }
  // One byte more than the loader takes, so a longer file is seen, not cut.
  auto image = std::make_unique<std::uint8_t[]>(kMaxImageBytes + 1);
  const std::size_t n = std::fread(image.get(), 1, kMaxImageBytes + 1, file);
  const bool readFailed = std::ferror(file) != 0;
  std::fclose(file);

  if (readFailed) return unusableImage("could not be read");
  return sendBlocks(image.get(), n, ack, progressLabel);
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

  const int blocks = static_cast<int>((n + 63) / 64);
  console_->blockCount(blocks);
  if (blocks == 0) return unusableImage("is empty");

  auto block = static_cast<std::uint16_t>(blocks - 1);
  for (;;) {
    currentBlock_ = block;
    std::uint8_t payload[frame::kBlockPayloadSize] = {};
    payload[0] = frame::kBlockMarker;
    payload[2] = static_cast<std::uint8_t>(block & 0xFF);
    payload[3] = static_cast<std::uint8_t>(block >> 8);
    // The last block is padded with zeros.
    for (std::size_t i = 0, at = static_cast<std::size_t>(block) * frame::kBlockDataSize;
         i < static_cast<std::size_t>(frame::kBlockDataSize) && at + i < n; ++i)
      payload[4 + i] = image[at + i];

    console_->blockStarted(block);
    const std::int32_t r =
        transact(frame::kBlockCommand, progressLabel, payload, kBlockReplyDelayMs);
    if (os_.interruptRequest() != 0) {
      // A reply that came in whole before the interrupt still counts: the
      // block it accepted is not the one the load stopped at.
      const bool accepted = r == frame::kBlockReplyCode &&
                            lastReplyLength_ >= frame::kBlockReplySize &&
                            receive_[frame::kAckOffset] == 0;
      if (!accepted || block != 0) {
        if (accepted) currentBlock_ = block - 1;
        status_ = kLoadAborted;
        outcome_ = Outcome::Interrupted;
        return status_;
      }
      // Block 0 accepted: the load is whole, and ends as one.
    }
    if (r != frame::kBlockReplyCode) {
      outcome_ = lineGone_        ? Outcome::LineGone
                 : status_ == kOk ? Outcome::WrongReplyCode
                                  : Outcome::NoValidReply;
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
    if (ack != 0) {
      outcome_ = Outcome::Refused;
      break;
    }
    ++blocksAccepted_;
    if (block == 0) break;
    --block;
  }

  console_->errorCode(status_);
  return status_;
}
