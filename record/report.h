// The record of every load (--report FILE): JSON Lines, one object per port
// per run, each appended in one write when that port ends. The fields are a
// contract that only grows; see the README.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "load/events.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "record/device_name.h"
#include "record/fields.h"

inline constexpr int kReportSchema = fields::kSchemaVersion;

// --tag KEY=VALUE, in the order given.
using Tags = std::vector<std::pair<std::string, std::string>>;

// What the system knows of the adapter behind a port, from the port list
// (never from opening it). Unknown fields stay empty.
struct PortIdentity {
  std::vector<std::string> byPath;
  std::string vendorId;
  std::string productId;
  std::string serialNumber;
  std::string location;
};

// The port list's entry for a device, by its name or a link to it
// (/dev/serial/by-path/..., or on Windows \\.\COM3 for COM3); none when the
// system does not list it.
std::optional<PortIdentity> identityOf(const std::vector<platform::PortInfo>& ports,
                                       const std::string& device);

// One port's record, as it is written.
struct PortRecord {
  std::int64_t startMs = 0;  // UTC, ms since 1970
  std::int64_t endMs = 0;
  std::string port;    // as given
  std::string device;  // the device name opened (or tried)
  bool fast = false;
  int imageBytes = -1;  // -1: no image
  int imageBlocks = -1;
  std::string imageSha256;            // hex; empty: none
  std::optional<bool> imageApproved;  // none: no approved hash was given
  std::string result;  // loaded, refused, transfer-failed, port-error, image-problem, interrupted
  int exitCode = 0;
  int ackCode = -1;  // -1: no acknowledgement
  int stoppedBlock = -1;
  int blocksAccepted = 0;
  int requestsSent = 0;
  int retries = 0;
  std::string reason;
  // A station's unit: its slot, the station's running number of it (from 1)
  // and the station run's id; empty and 0 outside a station.
  std::string slot;
  long long unit = 0;
  std::string stationRun;
  std::string product;  // empty: no products
  Tags tags;
  std::optional<PortIdentity> identity;  // none: the system lists no such port
  std::string unitSerial;                // empty: null (no scan)
  std::optional<bool> reload;            // none: null (no scan)
};

// A record's time (fields::timeText): 2026-12-23T20:45:51.123Z.
std::string isoUtc(std::int64_t msSinceEpoch);
std::int64_t wallClockMs();

class Report {
 public:
  Report() = default;
  ~Report();
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  // Opens FILE for appending; false, with the reason, when it cannot be.
  bool open(platform::Platform& os, const std::string& path, std::string& error);
  bool isOpen() const { return opened_; }
  // One line of JSON; the host and version come from here.
  std::string line(const PortRecord& record) const;
  // Safe from several threads: each record is one append, to the file that
  // has the name now (one removed or renamed away is opened anew), chained
  // to the file's last line under the appenders' lock (and signed, with a
  // key). False, with the reason, when the record could not be written.
  bool append(const PortRecord& record, std::string& error);
  // --sign-key: every record from now on is signed with it.
  void setSigningKey(std::unique_ptr<platform::crypto::EcKey> key) { key_ = std::move(key); }
  // The chain's head: the hex SHA-256 of the last record this report wrote
  // (without its line feed); empty before the first.
  std::string head();
  const std::string& path() const { return path_; }
  const std::string& host() const { return host_; }
  // Carried by every record of the run.
  void setTags(Tags tags) { tags_ = std::move(tags); }
  const Tags& tags() const { return tags_; }
  // The identity of the device now, from the port list.
  std::optional<PortIdentity> identity(const std::string& device);

  // The hex SHA-256 of an image of the run (a station of products has one
  // per product): hashed by the first port that asks, not by each.
  std::string imageSha256(const std::string& bytes);

 private:
  platform::Platform* os_ = nullptr;
  // Swapped under mutex_ when the file is opened anew; opened_ stays.
  platform::Handle file_ = platform::kInvalidHandle;
  bool opened_ = false;
  std::string path_;
  std::string host_;
  std::mutex mutex_;
  std::mutex hashMutex_;
  std::vector<std::pair<std::string, std::string>> hashed_;  // (image, its hex SHA-256)
  std::unique_ptr<platform::crypto::EcKey> key_;
  std::string head_;  // under mutex_
  Tags tags_;
};

// One port's record, built from its result and appended when the port ends;
// does nothing without a report.
class RecordSink final : public load::PortObserver {
 public:
  RecordSink(Report* report, std::string portGiven, std::string device, bool fast);
  // The run's image, sent to every port; `approved`: whether it is the
  // approved one, none when no hash was given.
  void image(const std::string& bytes, std::optional<bool> approved = std::nullopt);
  // Whether the image is approved, for a record without an image (a wrong one).
  void approval(std::optional<bool> approved);
  // The station file's product of this unit.
  void product(const std::string& name);
  // The unit of a station that this record is of.
  void stationUnit(const std::string& slot, long long unit, const std::string& stationRun);
  // The unit's scanned serial (--next scan), and whether it is a reload.
  void unitSerial(const std::string& serial, bool reload);
  // The image could not be assembled: no port was touched.
  void imageProblem(const std::string& reason);
  // The adapter's identity is taken here, before the load: a unit pulled
  // out during it has none left by its end.
  void started(const std::string& device) override;
  void finished(const load::PortResult& result) override;
  // The line finished(result) would write now, not written (a station's
  // after-unit gate reads it before the unit's end is known).
  std::string lineAsFinished(const load::PortResult& result);
  // The reason line for a record that could not be written; empty when it was.
  const std::string& lostRecord() const { return lost_; }

 private:
  void fill(const load::PortResult& result);
  void write();

  Report* report_;
  PortRecord record_;
  bool identified_ = false;
  std::string lost_;
};

// The exit code of a port whose record is lost: kExitNotRecorded when it had
// no worse outcome.
int exitCodeWithRecord(const RecordSink& record, int exitCode);

// Opens FILE for appending as the record is: a regular file or a pipe that a
// program reads, never a device, nor on Windows a name Windows takes for one.
// kInvalidHandle, with the reason, when it cannot be.
platform::Handle openAppendTarget(platform::Files& os, const std::string& path, std::string& error);
// Makes `file`, opened by openAppendTarget, the file that has the name FILE
// now: swapped for FILE opened anew when FILE was removed or renamed since
// (false, with the reason, when it cannot be; `file` is kept and the next
// call tries again). One caller at a time per `file`.
bool followName(platform::Files& os, const std::string& path, platform::Handle& file,
                std::string& error);
// Appends to the file that has the name FILE now (followName, then one append).
bool appendToNamedFile(platform::Files& os, const std::string& path, platform::Handle& file,
                       const std::string& text, std::string& error);
// Whether openAppendTarget would take FILE, with the reason when not; a file
// that is not there is not made (--check).
bool checkAppendTarget(platform::Files& os, const std::string& path, std::string& error);

// How long a chained record waits for the lock that appenders share.
inline constexpr std::uint32_t kChainLockWaitMs = 10000;

// The key of --sign-key FILE; none, with the reason, when the file cannot be
// read, holds no ECDSA P-256 private key, or (POSIX) may be read by others
// than its owner.
std::unique_ptr<platform::crypto::EcKey> readSigningKey(const std::string& path,
                                                        std::string& error);

// Hex SHA-256 of the bytes, from the platform's crypto; empty when unavailable.
std::string sha256Hex(platform::Crypto& os, const std::string& bytes);
