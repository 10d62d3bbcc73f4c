#include "protocol/outcome.h"

#include <cstring>

namespace protocol {

namespace {

// The text pointers refer to string literals, so what the lookups hand out stays valid for the
// whole run and is not freed.
struct Row {
  Outcome outcome;
  int exitCode;  // -1: 128 + the signal
  const char* record;
  Kind kind;
  const char* failure;  // a failed transfer's words; empty for the others
};

constexpr Row kRows[] = {
    {Outcome::Loaded, kExitLoaded, kResultLoaded, Kind::Loaded, ""},
    {Outcome::Refused, kExitRefused, kResultRefused, Kind::Refused, ""},
    {Outcome::NoAnswer, kExitTransferFailed, kResultTransferFailed, Kind::TransferFailed,
     "no answer in 100 tries"},
    {Outcome::NoValidReply, kExitTransferFailed, kResultTransferFailed, Kind::TransferFailed,
     "no valid reply in 100 tries"},
    {Outcome::LineGone, kExitTransferFailed, kResultTransferFailed, Kind::TransferFailed,
     "the line hung up"},
    {Outcome::WrongReplyCode, kExitTransferFailed, kResultTransferFailed, Kind::TransferFailed,
     "unexpected reply code"},
    {Outcome::EchoedRequest, kExitTransferFailed, kResultTransferFailed, Kind::TransferFailed,
     "unexpected reply code"},
    {Outcome::ShortReply, kExitTransferFailed, kResultTransferFailed, Kind::TransferFailed,
     "reply without an acknowledgement"},
    // The image is read by the port only in a single-port run, which has no summary.
    {Outcome::ImageMissing, kExitImageProblem, kResultImageProblem, Kind::TransferFailed,
     "image problem"},
    {Outcome::ImageUnusable, kExitImageProblem, kResultImageProblem, Kind::TransferFailed,
     "image problem"},
    {Outcome::ImageProblem, kExitImageProblem, kResultImageProblem, Kind::ImageProblem, ""},
    {Outcome::PortError, kExitPortError, kResultPortError, Kind::PortError, ""},
    {Outcome::Interrupted, -1, kResultInterrupted, Kind::Interrupted, ""},
    // The line's own checks: the device refused nothing, the line did.
    {Outcome::Held, kExitRefused, kResultHeld, Kind::Held, ""},
    {Outcome::CheckFailed, kExitTransferFailed, kResultCheckFailed, Kind::CheckFailed, ""},
};

const Row& rowOf(Outcome outcome) {
  for (const Row& row : kRows)
    if (row.outcome == outcome) return row;
  return kRows[0];
}

}  // namespace

// Only the Interrupted row is negative, so the signal matters for that outcome alone: signal 2
// gives 128 + 2 = 130.
int exitCode(Outcome outcome, int signal) {
  const int code = rowOf(outcome).exitCode;
  return code < 0 ? 128 + signal : code;
}

const char* recordResult(Outcome outcome) { return rowOf(outcome).record; }

Kind kindOf(Outcome outcome) { return rowOf(outcome).kind; }

const char* failureWords(Outcome outcome) { return rowOf(outcome).failure; }

// Tells EchoedRequest from WrongReplyCode, which share their words in the table. Outcomes without
// a sentence here, such as Loaded or PortError, give an empty string. The errno value is read only
// for ImageMissing.
std::string reasonText(Outcome outcome, int block, int imageOpenError) {
  const std::string at = "block " + std::to_string(block);
  switch (outcome) {
    case Outcome::NoAnswer:
      return "The device did not answer " + at + " in 100 tries; nothing came back.";
    case Outcome::NoValidReply:
      return "No valid reply to " + at +
             " in 100 tries: the bytes that came back had a wrong length or checksum.";
    case Outcome::LineGone:
      return "The serial line hung up during " + at + " (was the device unplugged?).";
    case Outcome::EchoedRequest:
      return "The reply to " + at +
             " was the request itself: the line echoes what is sent (a loopback plug, or a "
             "half-duplex adapter?).";
    case Outcome::WrongReplyCode:
      return "The device answered " + at + " with an unexpected reply code.";
    case Outcome::ShortReply:
      return "The device's reply to " + at + " was too short to carry an acknowledgement.";
    case Outcome::Refused:
      return "The device refused " + at + ".";
    case Outcome::ImageMissing:
      return std::string("Cannot open \"r640_ext.mgr\" for the load: ") +
             std::strerror(imageOpenError) + "; nothing was sent.";
    default:
      return {};
  }
}

// Only the low byte counts, so -1 becomes 255 and reads "Unknown Ack"; a caller that uses -1 for
// no acknowledgement must test for it first.
const char* ackText(int code) {
  switch (code & 0xFF) {
    case 0:
      return "Ok";
    case 1:
      return "Data only received";
    case 2:
      return "Invalid data";
    case 3:
      return "No access";
    case 5:
      return "File r640_ext.bin not found";
    default:
      return "Unknown Ack";
  }
}

}  // namespace protocol
