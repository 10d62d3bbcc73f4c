// The load record's and the station events' names, and their times: what
// the loader writes (record/report.cpp, the events writer) and the yield
// report reads (yield_report/record.cpp) is spelled here once. Header only,
// so that a reader needs no library of the loader's. Fields are a contract
// that only grows: see docs/record.md.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/outcome.h"
#include "record/civil_date.h"

namespace fields {

// The format's version, in every record and event.
inline constexpr int kSchemaVersion = 1;

// A record's fields, in the order written.
inline constexpr char kSchema[] = "schema";
inline constexpr char kTool[] = "tool";
inline constexpr char kVersion[] = "version";
inline constexpr char kHost[] = "host";
inline constexpr char kStart[] = "start";
inline constexpr char kEnd[] = "end";
inline constexpr char kPort[] = "port";
inline constexpr char kDevice[] = "device";
inline constexpr char kMode[] = "mode";
inline constexpr char kImageBytes[] = "image_bytes";
inline constexpr char kImageBlocks[] = "image_blocks";
inline constexpr char kImageSha256[] = "image_sha256";
inline constexpr char kResult[] = "result";
inline constexpr char kExitCode[] = "exit_code";
inline constexpr char kAckCode[] = "ack_code";
inline constexpr char kAckText[] = "ack_text";
inline constexpr char kStoppedBlock[] = "stopped_block";
inline constexpr char kBlocksAccepted[] = "blocks_accepted";
inline constexpr char kRequestsSent[] = "requests_sent";
inline constexpr char kRetries[] = "retries";
inline constexpr char kReason[] = "reason";
inline constexpr char kSlot[] = "slot";
inline constexpr char kUnit[] = "unit";
inline constexpr char kStationRun[] = "station_run";
inline constexpr char kTags[] = "tags";
inline constexpr char kPortIdentity[] = "port_identity";
// The unit's scanned serial (--next scan), and whether reload SERIAL let it
// be loaded again (--unique-serial); null without a scan.
inline constexpr char kUnitSerial[] = "unit_serial";
inline constexpr char kReload[] = "reload";
// Whether the image is the one --expect-sha256 (or a product's
// image_sha256) approves; null without one.
inline constexpr char kImageApproved[] = "image_approved";
// The station file's product the unit was loaded as (in events too); null
// without products.
inline constexpr char kProduct[] = "product";
// Within port_identity.
inline constexpr char kByPath[] = "by_path";
inline constexpr char kVendorId[] = "vid";
inline constexpr char kProductId[] = "pid";
inline constexpr char kSerial[] = "serial";
inline constexpr char kLocation[] = "location";
// The chain, the record's last members (record/chain.h): the SHA-256 of the
// line before it in its file, and with --sign-key the line's signature.
inline constexpr char kPrev[] = "prev";
inline constexpr char kSig[] = "sig";

// An event's own fields; station_run, slot, unit, port, device, result,
// reason, blocks_accepted and retries are the record's above.
inline constexpr char kEvent[] = "event";
inline constexpr char kTime[] = "time";
inline constexpr char kBlocks[] = "blocks";
inline constexpr char kPercent[] = "percent";
inline constexpr char kFailedInRow[] = "failed_in_row";
inline constexpr char kReplaces[] = "replaces";  // scanned: the serial it took the place of
// closed: the hash of the last record the station wrote (its chain's head).
inline constexpr char kChainHead[] = "chain_head";

// The values of `result`, from the outcome table's one spelling of them.
namespace result {
inline constexpr const char* kLoaded = protocol::kResultLoaded;
inline constexpr const char* kRefused = protocol::kResultRefused;
inline constexpr const char* kTransferFailed = protocol::kResultTransferFailed;
inline constexpr const char* kPortError = protocol::kResultPortError;
inline constexpr const char* kImageProblem = protocol::kResultImageProblem;
inline constexpr const char* kInterrupted = protocol::kResultInterrupted;
// A station's gates: the before-unit gate held the unit; the after-unit gate failed it.
inline constexpr const char* kHeld = protocol::kResultHeld;
inline constexpr const char* kCheckFailed = protocol::kResultCheckFailed;
}  // namespace result

// The values of `mode`.
inline constexpr char kModeFast[] = "fast";
inline constexpr char kModeDefault[] = "default";

// A record's start and end and an event's time: UTC in ISO 8601 with
// milliseconds, 2026-12-23T20:45:51.123Z.
inline std::string timeText(std::int64_t msSinceEpoch) {
  return civil::utcText(msSinceEpoch, civil::TimeDigits::Milliseconds);
}

}  // namespace fields
