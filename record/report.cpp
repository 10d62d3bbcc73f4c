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

std::string isoUtc(std::int64_t ms) {
  // Civil date from days since 1970 (Howard Hinnant's algorithm): no gmtime,
  // so no shared state between the ports' threads.
  std::int64_t days = ms >= 0 ? ms / 86400000 : (ms - 86399999) / 86400000;
  const std::int64_t msOfDay = ms - days * 86400000;
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[128];
  std::snprintf(
      text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
      static_cast<long long>(year), static_cast<long long>(month), static_cast<long long>(day),
      static_cast<long long>(msOfDay / 3600000), static_cast<long long>(msOfDay / 60000 % 60),
      static_cast<long long>(msOfDay / 1000 % 60), static_cast<long long>(msOfDay % 1000));
  return text;
}

std::int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Report::~Report() {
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
  os_ = &os;
  path_ = path;
  file_ = openAppendTarget(os, path, error);
  host_ = os.hostName();
  return file_ != platform::kInvalidHandle;
}

platform::Handle openAppendTarget(platform::Files& os, const std::string& path,
                                  std::string& error) {
  if (deviceNameRefused(path, error)) return platform::kInvalidHandle;
  return os.openAppendFile(path, error);
}

std::string Report::line(const PortRecord& r) const {
  // Fields in the documented order.
  using json = nlohmann::ordered_json;
  auto orNull = [](int value) { return value < 0 ? json(nullptr) : json(value); };
  auto textOrNull = [](const std::string& text) {
    return text.empty() ? json(nullptr) : json(text);
  };
  json j = json::object();
  j["schema"] = kReportSchema;
  j["tool"] = "baseloader";
  j["version"] = protocol::toolVersion();
  j["host"] = host_;
  j["start"] = isoUtc(r.startMs);
  j["end"] = isoUtc(r.endMs);
  j["port"] = r.port;
  j["device"] = textOrNull(r.device);
  j["mode"] = r.fast ? "fast" : "default";
  j["image_bytes"] = orNull(r.imageBytes);
  j["image_blocks"] = orNull(r.imageBlocks);
  j["image_sha256"] = textOrNull(r.imageSha256);
  j["result"] = r.result;
  j["exit_code"] = r.exitCode;
  j["ack_code"] = orNull(r.ackCode);
  j["ack_text"] = r.ackCode < 0 ? json(nullptr) : json(protocol::ackText(r.ackCode));
  j["stopped_block"] = orNull(r.stoppedBlock);
  j["blocks_accepted"] = r.blocksAccepted;
  j["requests_sent"] = r.requestsSent;
  j["retries"] = r.retries;
  j["reason"] = textOrNull(r.reason);
  j["slot"] = textOrNull(r.slot);
  j["unit"] = r.unit > 0 ? json(r.unit) : json(nullptr);
  j["station_run"] = textOrNull(r.stationRun);
  json tagObject = json::object();
  for (const auto& [key, value] : r.tags) tagObject[key] = value;
  j["tags"] = std::move(tagObject);
  if (r.identity) {
    json adapter = json::object();
    adapter["by_path"] = r.identity->byPath;
    adapter["vid"] = textOrNull(r.identity->vendorId);
    adapter["pid"] = textOrNull(r.identity->productId);
    adapter["serial"] = textOrNull(r.identity->serialNumber);
    adapter["location"] = textOrNull(r.identity->location);
    j["port_identity"] = std::move(adapter);
  } else {
    j["port_identity"] = nullptr;
  }
  // Port names and reasons come from outside; bad UTF-8 is replaced, never thrown on.
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

bool Report::append(const PortRecord& record, std::string& error) {
  if (!isOpen()) return true;
  const std::string text = line(record);
  const std::lock_guard<std::mutex> lock(mutex_);
  return os_->appendToFile(file_, text, error);
}

std::optional<PortIdentity> Report::identity(const std::string& device) {
  if (os_ == nullptr || device.empty()) return std::nullopt;
  return identityOf(os_->listPorts(), device);
}

namespace {

std::string upperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The name a port list uses for a device: COM3 for \\.\COM3 (in capitals, as
// Windows knows no case there), else the path with its links resolved.
std::string listedName(const std::string& device) {
  if (device.rfind(R"(\\.\)", 0) == 0) return upperCase(device.substr(4));
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::weakly_canonical(device, ec);
  return ec ? device : real.string();
}

}  // namespace

std::optional<PortIdentity> identityOf(const std::vector<platform::PortInfo>& ports,
                                       const std::string& device) {
  if (device.empty()) return std::nullopt;
  const std::string wanted = listedName(device);
  for (const platform::PortInfo& port : ports) {
    bool same =
        port.name == device || listedName(port.name) == wanted || upperCase(port.name) == wanted;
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

const std::string& Report::imageSha256(const std::string& bytes) {
  std::call_once(hashed_, [&] { imageSha256_ = sha256Hex(*os_, bytes); });
  return imageSha256_;
}

std::string sha256Hex(platform::Crypto& os, const std::string& bytes) {
  platform::Crypto::Digest digest{};
  if (!os.sha256(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), digest))
    return {};
  std::string hex;
  for (const std::uint8_t b : digest) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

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
  identified_ = true;
}

void RecordSink::image(const std::string& bytes) {
  if (report_ == nullptr) return;
  record_.imageBytes = static_cast<int>(bytes.size());
  record_.imageBlocks = static_cast<int>((bytes.size() + 63) / 64);
  record_.imageSha256 = report_->imageSha256(bytes);
}

void RecordSink::stationUnit(const std::string& slot, long long unit,
                             const std::string& stationRun) {
  record_.slot = slot;
  record_.unit = unit;
  record_.stationRun = stationRun;
}

void RecordSink::imageProblem(const std::string& reason) {
  record_.result = protocol::recordResult(protocol::Outcome::ImageProblem);
  record_.exitCode = protocol::exitCode(protocol::Outcome::ImageProblem, 0);
  record_.reason = reason;
  write();
}

void RecordSink::finished(const load::PortResult& result) {
  record_.result = protocol::recordResult(result.outcome);
  record_.exitCode = result.exitCode;
  record_.ackCode = result.ack;
  record_.stoppedBlock = result.stoppedBlock;
  record_.blocksAccepted = result.blocksAccepted;
  record_.requestsSent = result.requestsSent;
  record_.retries = result.retries;
  record_.reason = result.reason;
  write();
}

void RecordSink::write() {
  if (report_ == nullptr) return;
  record_.endMs = wallClockMs();
  // A run that never reached its port (an image problem) is told what the
  // system knows of it now.
  if (!identified_) record_.identity = report_->identity(record_.device);
  std::string error;
  if (!report_->append(record_, error))
    lost_ = "The load record could not be written to \"" + report_->path() + "\": " + error +
            "; this port's run is not on record.";
}

int exitCodeWithRecord(const RecordSink& record, int exitCode) {
  return record.lostRecord().empty() || exitCode != protocol::kExitLoaded
             ? exitCode
             : protocol::kExitNotRecorded;
}

namespace {

bool sameLetters(const std::string& text, const char* word) {
  if (text.size() != std::strlen(word)) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
  return true;
}

bool isDigits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ¹, ² or ³ in UTF-8: Windows takes these for a device's number too (COM¹).
bool superscriptDigit(const std::string& text) {
  return text == "\xC2\xB9" || text == "\xC2\xB2" || text == "\xC2\xB3";
}

}  // namespace

std::string windowsDeviceName(const std::string& path) {
  // \\.\ and \\?\ reach the device namespace: anything there but a named pipe.
  if (path.size() > 4 && path[0] == '\\' && path[1] == '\\' && (path[2] == '.' || path[2] == '?') &&
      path[3] == '\\') {
    std::string rest = path.substr(4);
    if (rest.size() > 5 && sameLetters(rest.substr(0, 5), "PIPE\\")) return {};
    if (path[2] == '.') return rest;
  }
  const std::size_t slash = path.find_last_of("\\/");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The device is the part before any extension or colon, blanks and dots after it ignored.
  if (const std::size_t end = name.find_first_of(".:"); end != std::string::npos) name.resize(end);
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"})
    if (sameLetters(name, device)) return name;
  if (name.size() > 3 &&
      (sameLetters(name.substr(0, 3), "COM") || sameLetters(name.substr(0, 3), "LPT")) &&
      (isDigits(name.substr(3)) || superscriptDigit(name.substr(3))))
    return name;
  return {};
}
