/*
 * Turns each port's run into one line of JSON and appends it to a file whose lines are linked by
 * hash. A RecordSink gathers a run's facts as they come, then stamps the end time and hands the
 * record to Report::append, which formats it, follows the file's name and chains the line to the
 * one before. Sinks on several threads may share one Report: one mutex covers the file handle and
 * the chain's head, another the cache of image hashes. The Report must be opened and given its
 * tags before a sink is made from it.
 */
#include "record/report.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "load/port_runner.h"
#include "protocol/outcome.h"
#include "protocol/version.h"
#include "record/chain.h"
#include "record/fields.h"

std::string isoUtc(std::int64_t ms) { return fields::timeText(ms); }

// The system clock can be set while a port runs, so a record's end may come before its start.
std::int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Report::~Report() {
  // The platform is held by plain pointer, so it must outlive the report.
  if (os_ != nullptr && file_ != platform::kInvalidHandle) os_->closeAppendFile(file_);
}

namespace {

// Windows opens these names as devices wherever they stand: the record would
// go down a serial line, or nowhere.
bool deviceNameRefused(const std::string& path, std::string& error) {
#ifdef _WIN32
  if (const std::string device = windowsDeviceName(path); !device.empty()) {
    error = "\"" + device + "\" names a device on Windows, not a file";
    return true;
  }
#else
  static_cast<void>(path);
  static_cast<void>(error);
#endif
  return false;
}

}  // namespace

bool checkAppendTarget(platform::Files& os, const std::string& path, std::string& error) {
  return !deviceNameRefused(path, error) && os.checkAppendFile(path, error);
}

bool Report::open(platform::Platform& os, const std::string& path, std::string& error) {
  // Set even when the open fails; identity() needs only this, not an open file.
  os_ = &os;
  path_ = path;
  file_ = openAppendTarget(os, path, error);
  host_ = os.hostName();
  // A flag of its own, so that isOpen() needs no lock while append() swaps file_.
  opened_ = file_ != platform::kInvalidHandle;
  return opened_;
}

platform::Handle openAppendTarget(platform::Files& os, const std::string& path,
                                  std::string& error) {
  if (deviceNameRefused(path, error)) return platform::kInvalidHandle;
  return os.openAppendFile(path, error);
}

bool followName(platform::Files& os, const std::string& path, platform::Handle& file,
                std::string& error) {
  // Removed or rotated since the last append (a shift's log rotation): the
  // text goes to the file that has the name now, opened as at the start.
  if (os.namesAppendFile(path, file)) return true;
  std::string why;
  const platform::Handle named = openAppendTarget(os, path, why);
  if (named == platform::kInvalidHandle) {
    error = "the file was removed or renamed, and could not be opened anew: " + why;
    return false;
  }
  // Closed only once the new file is open: a failure above leaves the caller a handle it can still
  // use.
  os.closeAppendFile(file);
  file = named;
  return true;
}

bool appendToNamedFile(platform::Files& os, const std::string& path, platform::Handle& file,
                       const std::string& text, std::string& error) {
  // When the name cannot be followed, nothing is written to the old file.
  return followName(os, path, file, error) && os.appendToFile(file, text, error);
}

// Reads no member but host_, which is set in open(), so it runs without the lock. ordered_json
// keeps the order of insertion, where plain json would sort the keys. The dump is compact and
// escapes line breaks within texts, so one record stays one line.
std::string Report::line(const PortRecord& r) const {
  // Fields in the documented order.
  using json = nlohmann::ordered_json;
  // Negative means none: an ack code of -1 becomes null, while 0 is a value and stays 0.
  auto orNull = [](int value) { return value < 0 ? json(nullptr) : json(value); };
  auto textOrNull = [](const std::string& text) {
    return text.empty() ? json(nullptr) : json(text);
  };
  namespace f = fields;
  json j = json::object();
  j[f::kSchema] = kReportSchema;
  j[f::kTool] = "baseloader";
  j[f::kVersion] = protocol::toolVersion();
  j[f::kHost] = host_;
  j[f::kStart] = isoUtc(r.startMs);
  j[f::kEnd] = isoUtc(r.endMs);
  j[f::kPort] = r.port;
  j[f::kDevice] = textOrNull(r.device);
  j[f::kMode] = r.fast ? f::kModeFast : f::kModeDefault;
  j[f::kImageBytes] = orNull(r.imageBytes);
  j[f::kImageBlocks] = orNull(r.imageBlocks);
  j[f::kImageSha256] = textOrNull(r.imageSha256);
  j[f::kResult] = r.result;
  j[f::kExitCode] = r.exitCode;
  j[f::kAckCode] = orNull(r.ackCode);
  j[f::kAckText] = r.ackCode < 0 ? json(nullptr) : json(protocol::ackText(r.ackCode));
  j[f::kStoppedBlock] = orNull(r.stoppedBlock);
  j[f::kBlocksAccepted] = r.blocksAccepted;
  j[f::kRequestsSent] = r.requestsSent;
  j[f::kRetries] = r.retries;
  j[f::kReason] = textOrNull(r.reason);
  j[f::kSlot] = textOrNull(r.slot);
  // Units count from 1, so 0 stands for no unit.
  j[f::kUnit] = r.unit > 0 ? json(r.unit) : json(nullptr);
  j[f::kStationRun] = textOrNull(r.stationRun);
  // Without tags this is an empty object, not null. A key given twice keeps its first place and
  // takes the last value.
  json tagObject = json::object();
  for (const auto& [key, value] : r.tags) tagObject[key] = value;
  j[f::kTags] = std::move(tagObject);
  if (r.identity) {
    json adapter = json::object();
    adapter[f::kByPath] = r.identity->byPath;
    adapter[f::kVendorId] = textOrNull(r.identity->vendorId);
    adapter[f::kProductId] = textOrNull(r.identity->productId);
    adapter[f::kSerial] = textOrNull(r.identity->serialNumber);
    adapter[f::kLocation] = textOrNull(r.identity->location);
    j[f::kPortIdentity] = std::move(adapter);
  } else {
    j[f::kPortIdentity] = nullptr;
  }
  j[f::kUnitSerial] = textOrNull(r.unitSerial);
  // Tests whether there is a value, not the value: a reload of false is written as false, and only
  // an unset one as null.
  j[f::kReload] = r.reload ? json(*r.reload) : json(nullptr);
  j[f::kImageApproved] = r.imageApproved ? json(*r.imageApproved) : json(nullptr);
  j[f::kProduct] = textOrNull(r.product);
  // Port names and reasons come from outside; bad UTF-8 is replaced, never thrown on.
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// A report that is not open counts as success, as there is no record to lose.
bool Report::append(const PortRecord& record, std::string& error) {
  if (!isOpen()) return true;
  std::string text = line(record);
  // The line feed comes off because the chain's members are added to the text and the hash leaves
  // it out; compose puts it back.
  text.pop_back();
  // Held from the name check to the new head, so that head_ belongs to the last record written and
  // no other thread swaps file_ in between.
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!followName(*os_, path_, file_, error)) return false;
  std::string written;
  // Run by appendAfterLastLine, since the hash depends on the line found there. It leaves the
  // finished line in `written` too, for the head below. Into a pipe, the first record carries the
  // hash of an empty text, the second the hash of the first record's line.
  const auto compose = [&](const std::string* lastLine, std::string& bytes, std::string& why) {
    // A pipe has no last line to read: the chain goes on from this report's own.
    const std::string prev = lastLine != nullptr ? chain::lineHash(*lastLine)
                                                 : (head_.empty() ? chain::lineHash("") : head_);
    if (prev.empty()) {
      why = "no SHA-256 to chain the record with";
      return false;
    }
    if (!chain::chained(text, prev, key_.get(), written, why)) return false;
    bytes = written + "\n";
    return true;
  };
  if (!os_->appendAfterLastLine(file_, kChainLockWaitMs, compose, error)) return false;
  // Reached only after a successful append, so a failed one leaves the head at the last record
  // written.
  head_ = chain::lineHash(written);
  return true;
}

std::string Report::head() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return head_;
}

std::unique_ptr<platform::crypto::EcKey> readSigningKey(const std::string& path,
                                                        std::string& error) {
  std::string pem;
  // Reads at most 64 KiB (64 << 10 = 65536 bytes).
  if (!platform::readFileStart(path, 64 << 10, pem, error)) return nullptr;
#ifndef _WIN32
  // A key that others may read is no one's key any more.
  std::error_code ec;
  const auto permissions = std::filesystem::status(path, ec).permissions();
  using std::filesystem::perms;
  // Mode 0640 leaves the group's read bit and is refused; 0600 leaves nothing and passes. A status
  // that cannot be had is refused as well.
  if (ec || (permissions & (perms::group_read | perms::others_read)) != perms::none) {
    error = "it may be read by others than its owner (chmod 600 it)";
    return nullptr;
  }
#endif
  return platform::crypto::privateKey(pem, error);
}

// Asks for the port list anew at each call, so the answer is for this moment.
std::optional<PortIdentity> Report::identity(const std::string& device) {
  if (os_ == nullptr || device.empty()) return std::nullopt;
  return identityOf(os_->listPorts(), device);
}

namespace {

std::string upperCase(std::string text) {
  // toupper is undefined for negative values, which a plain char above 127 can be, hence the cast.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The name a port list uses for a device: COM3 for \\.\COM3 (in capitals, as
// Windows knows no case there), else the path with its links resolved.
std::string listedName(const std::string& device) {
  // The prefix is four characters long, so \\.\com3 becomes COM3.
  if (device.rfind(R"(\\.\)", 0) == 0) return upperCase(device.substr(4));
  std::error_code ec;
  // The weak form accepts a path whose end does not exist, such as a device already unplugged; on
  // an error the name is used as given.
  const std::filesystem::path real = std::filesystem::weakly_canonical(device, ec);
  return ec ? device : real.string();
}

}  // namespace

std::optional<PortIdentity> identityOf(const std::vector<platform::PortInfo>& ports,
                                       const std::string& device) {
  if (device.empty()) return std::nullopt;
  const std::string wanted = listedName(device);
  for (const platform::PortInfo& port : ports) {
    // The name may match as given, with links resolved on both sides, or in capitals: \\.\com3 is
    // wanted as COM3 and so finds a port listed as COM3.
    bool same =
        port.name == device || listedName(port.name) == wanted || upperCase(port.name) == wanted;
    // Links are compared as plain text, so a match here does not depend on the link still
    // resolving.
    for (const std::vector<std::string>* links : {&port.byPath, &port.byId})
      for (const std::string& link : *links) same = same || link == device;
    if (!same) continue;
    PortIdentity identity;
    identity.byPath = port.byPath;
    identity.vendorId = port.vendorId;
    identity.productId = port.productId;
    identity.serialNumber = port.serialNumber;
    identity.location = port.location;
    return identity;
  }
  return std::nullopt;
}

std::string Report::imageSha256(const std::string& bytes) {
  // Held during the hashing too: a second port with the same image waits, then finds the result
  // instead of hashing again. Images are told apart by their full bytes.
  const std::lock_guard<std::mutex> lock(hashMutex_);
  for (const auto& [image, hex] : hashed_)
    if (image == bytes) return hex;
  hashed_.emplace_back(bytes, sha256Hex(*os_, bytes));
  return hashed_.back().second;
}

std::string sha256Hex(platform::Crypto& os, const std::string& bytes) {
  platform::Crypto::Digest digest{};
  if (!os.sha256(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), digest))
    return {};
  std::string hex;
  for (const std::uint8_t b : digest) {
    // Two digits and the terminating zero. A byte of 10 gives "0a", so the 32 bytes of a digest
    // make 64 characters.
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

// A report that is not open is dropped here, so the other methods need only test for null. The
// start time is that of construction, and the tags are copied now: later setTags() calls do not
// reach this record.
RecordSink::RecordSink(Report* report, std::string portGiven, std::string device, bool fast)
    : report_(report != nullptr && report->isOpen() ? report : nullptr) {
  record_.startMs = wallClockMs();
  record_.port = std::move(portGiven);
  record_.device = std::move(device);
  record_.fast = fast;
  if (report_ != nullptr) record_.tags = report_->tags();
}

void RecordSink::started(const std::string& device) {
  record_.device = device;
  if (report_ == nullptr) return;
  record_.identity = report_->identity(device);
  // Set even when the port was not found, so that write() does not look again after the load.
  identified_ = true;
}

void RecordSink::image(const std::string& bytes, std::optional<bool> approved) {
  if (report_ == nullptr) return;
  record_.imageApproved = approved;
  record_.imageBytes = static_cast<int>(bytes.size());
  // Rounds up to whole blocks of 64 bytes: 64 bytes make 1 block, 65 make 2, and an empty image 0.
  record_.imageBlocks = static_cast<int>((bytes.size() + 63) / 64);
  record_.imageSha256 = report_->imageSha256(bytes);
}

void RecordSink::approval(std::optional<bool> approved) { record_.imageApproved = approved; }

void RecordSink::product(const std::string& name) { record_.product = name; }

void RecordSink::stationUnit(const std::string& slot, long long unit,
                             const std::string& stationRun) {
  record_.slot = slot;
  record_.unit = unit;
  record_.stationRun = stationRun;
}

void RecordSink::unitSerial(const std::string& serial, bool reload) {
  record_.unitSerial = serial;
  // From here on reload is true or false, no longer null.
  record_.reload = reload;
}

// There is no PortResult here, so the counts stay 0 and the acknowledgement and stopped block
// null.
void RecordSink::imageProblem(const std::string& reason) {
  record_.result = protocol::recordResult(protocol::Outcome::ImageProblem);
  record_.exitCode = protocol::exitCode(protocol::Outcome::ImageProblem, 0);
  record_.reason = reason;
  write();
}

void RecordSink::finished(const load::PortResult& result) {
  fill(result);
  write();
}

// Changes record_, but finished() fills the same fields and stamps the end again, so calling this
// first does not disturb the record. The line has no chain members, as append() adds those.
std::string RecordSink::lineAsFinished(const load::PortResult& result) {
  fill(result);
  record_.endMs = wallClockMs();
  if (report_ != nullptr) return report_->line(record_);
  // Without a report an unopened one does the formatting, and the host is an empty text.
  const Report none;
  return none.line(record_);
}

void RecordSink::fill(const load::PortResult& result) {
  record_.result = protocol::recordResult(result.outcome);
  record_.exitCode = result.exitCode;
  record_.ackCode = result.ack;
  record_.stoppedBlock = result.stoppedBlock;
  record_.blocksAccepted = result.blocksAccepted;
  record_.requestsSent = result.requestsSent;
  record_.retries = result.retries;
  record_.reason = result.reason;
}

void RecordSink::write() {
  if (report_ == nullptr) return;
  record_.endMs = wallClockMs();
  // A run that never reached its port (an image problem) is told what the
  // system knows of it now.
  if (!identified_) record_.identity = report_->identity(record_.device);
  std::string error;
  // A failure is kept as text, not returned, for exitCodeWithRecord() to act on.
  if (!report_->append(record_, error))
    lost_ = "The load record could not be written to \"" + report_->path() + "\": " + error +
            "; this port's run is not on record.";
}

int exitCodeWithRecord(const RecordSink& record, int exitCode) {
  // Only the code for a loaded unit gives way; a run that failed keeps its own code even if its
  // record is lost.
  return record.lostRecord().empty() || exitCode != protocol::kExitLoaded
             ? exitCode
             : protocol::kExitNotRecorded;
}
