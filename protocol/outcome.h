// How one port's load can end, and what each end means to every reader of
// it: the exit code, the record's result, the summary's words and the reason
// line all come from the one table in outcome.cpp.
#pragma once

#include <cstdint>
#include <string>

namespace protocol {

// Exit codes.
inline constexpr int kExitLoaded = 0;
inline constexpr int kExitPortError = 1;
inline constexpr int kExitTransferFailed = 2;
inline constexpr int kExitRefused = 3;
inline constexpr int kExitImageProblem = 4;
inline constexpr int kExitUsage = 64;
inline constexpr int kExitCannotCreate = 73;  // the report file cannot be opened
inline constexpr int kExitNotRecorded = 74;   // loaded, but the record could not be written

// The record's result names, the one place they are spelled (the record's
// writer and the yield report take them through record/fields.h).
inline constexpr char kResultLoaded[] = "loaded";
inline constexpr char kResultRefused[] = "refused";
inline constexpr char kResultTransferFailed[] = "transfer-failed";
inline constexpr char kResultPortError[] = "port-error";
inline constexpr char kResultImageProblem[] = "image-problem";
inline constexpr char kResultInterrupted[] = "interrupted";
inline constexpr char kResultHeld[] = "held";
inline constexpr char kResultCheckFailed[] = "check-failed";

enum class Outcome : std::uint8_t {
  Loaded,          // every block accepted
  Refused,         // the device acknowledged a block with a non-zero code
  NoAnswer,        // a block got nothing back in all its tries
  NoValidReply,    // bytes came back, never a valid reply
  LineGone,        // the line hung up
  WrongReplyCode,  // a valid reply whose code is not the block reply code
  EchoedRequest,   // the reply was the request itself: a loopback or half-duplex line
  ShortReply,      // a valid reply too short to carry the acknowledgement
  ImageMissing,    // the merged image could not be opened for the load
  ImageUnusable,   // empty, too large, or not readable whole
  ImageProblem,    // the image could not be assembled: no port was touched
  PortError,       // the port would not open
  Interrupted,     // a cancel request stopped the port
  Held,            // a station's before-unit gate held the unit: nothing was sent
  CheckFailed,     // loaded, but the station's after-unit gate did not pass the unit
};

// The kinds a totals line counts.
enum class Kind : std::uint8_t {
  Loaded,
  Refused,
  TransferFailed,
  PortError,
  Interrupted,
  ImageProblem,
  Held,
  CheckFailed,
};
inline constexpr int kKinds = 8;

// The exit code; an interrupted port's is 128 + the signal.
int exitCode(Outcome outcome, int signal);
// One of the kResult names above.
const char* recordResult(Outcome outcome);
Kind kindOf(Outcome outcome);
// Why a transfer failed, in a few words for a summary ("the line hung up").
const char* failureWords(Outcome outcome);

// The reason line for standard error; empty when there is none. `block` is
// where the transfer stopped, `imageOpenError` why the image would not open
// (an errno value).
std::string reasonText(Outcome outcome, int block, int imageOpenError);

// The text of a device's acknowledgement code.
const char* ackText(int code);

}  // namespace protocol
