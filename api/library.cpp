// The public API over the program's own pieces: nothing here loads, checks
// or records on its own; it converts.
#include <baseloader/baseloader.h>

#include <nlohmann/json.hpp>

#include "load/cancel.h"
#include "load/events.h"
#include "load/image.h"
#include "load/port_runner.h"
#include "platform/platform.h"
#include "ports/resolve.h"
#include "protocol/outcome.h"
#include "protocol/version.h"
#include "record/report.h"

namespace baseloader {

struct CancelToken::State {
  load::CancelToken token;
};

CancelToken::CancelToken() : state_(std::make_unique<State>()) {}
CancelToken::~CancelToken() = default;
void CancelToken::cancel() { state_->token.cancel(SIGTERM); }
bool CancelToken::cancelled() const { return state_->token.requested() != 0; }

std::string version() { return protocol::toolVersion(); }

Image assembleImage() {
  ImageResult made = ::assembleImage(platform::systemPlatform());
  if (!made.ok) throw Error(Error::Kind::Image, protocol::kExitImageProblem, made.error);
  return {std::move(made.bytes), std::move(made.warnings)};
}

std::string mergeParts(const std::string& header, const std::string& footer) {
  return ::mergeParts(header, footer);
}

std::vector<PortInfo> listPorts() {
  std::vector<PortInfo> listed;
  for (const platform::PortInfo& p : platform::systemPlatform().listPorts())
    listed.push_back({p.name, p.description, p.manufacturer, p.product, p.vendorId, p.productId,
                      p.serialNumber, p.location, p.console});
  return listed;
}

std::string resolvePort(const std::string& given) {
  platform::Platform& os = platform::systemPlatform();
  ports::Argument argument;
  std::string error;
  if (!ports::readArgument(given, argument, error))
    throw Error(Error::Kind::Usage, protocol::kExitUsage, error);
  const ports::Resolved resolved = ports::resolve(os, given);
  if (!resolved.unresolved.empty())
    throw Error(Error::Kind::Port, protocol::kExitPortError, resolved.unresolved);
  return load::deviceName(os, resolved.port);
}

namespace {

// The program's transfer events, as the public ones; a Stop reply cancels.
class Relay final : public load::PortObserver {
 public:
  Relay(LoadObserver* observer, load::CancelToken& cancel) : observer_(observer), cancel_(cancel) {}
  void started(const std::string& device) override {
    LoadEvent e;
    e.kind = LoadEvent::Kind::Started;
    e.device = device;
    tell(e);
  }
  void blockCount(int blocks) override {
    blocks_ = blocks;
    tell(event(LoadEvent::Kind::BlockCount, -1));
  }
  void blockStarted(int block) override {
    block_ = block;
    tell(event(LoadEvent::Kind::BlockStarted, block));
  }
  void retry() override { tell(event(LoadEvent::Kind::Retry, block_)); }
  void blockAccepted(int block) override { tell(event(LoadEvent::Kind::BlockAccepted, block)); }
  void finished(const load::PortResult& /*result*/) override {
    tell(event(LoadEvent::Kind::Finished, -1));
  }

 private:
  LoadEvent event(LoadEvent::Kind kind, int block) const {
    LoadEvent e;
    e.kind = kind;
    e.block = block;
    e.blocks = blocks_;
    return e;
  }
  void tell(const LoadEvent& e) {
    if (observer_ != nullptr && observer_->onEvent(e) == LoadObserver::Reply::Stop)
      cancel_.cancel(SIGTERM);
  }
  LoadObserver* observer_;
  load::CancelToken& cancel_;
  int blocks_ = 0;
  int block_ = -1;
};

}  // namespace

LoadResult fromPortResult(const load::PortResult& r, bool fast, const std::string& image) {
  LoadResult out;
  out.result = protocol::recordResult(r.outcome);
  out.exitCode = r.exitCode;
  out.port = r.given;
  out.device = r.device;
  out.ack = r.ack;
  out.blocks = r.blocks;
  out.stoppedBlock = r.stoppedBlock;
  out.blocksAccepted = r.blocksAccepted;
  out.requestsSent = r.requestsSent;
  out.retries = r.retries;
  out.reason = r.reason;
  out.fast = fast;
  out.imageBytes = static_cast<int>(image.size());
  out.imageSha256 = sha256Hex(platform::systemPlatform(), image);
  return out;
}

LoadResult loadPort(const std::string& port, const std::string& image, const LoadOptions& options,
                    LoadObserver* observer, CancelToken* cancel) {
  platform::Platform& os = platform::systemPlatform();
  CancelToken own;
  const CancelToken& token = cancel != nullptr ? *cancel : own;
  const std::int64_t startMs = wallClockMs();
  const ports::Resolved resolved = ports::resolve(os, port);
  const load::PortRequest request{resolved.port, port, resolved.unresolved};
  ImageForLoad bytes;
  bytes.shared = &image;
  Relay relay(observer, token.state().token);
  const load::PortResult result = load::runPort(
      os, request, [&bytes] { return bytes; }, load::RunOptions{options.fast}, relay,
      token.state().token);
  LoadResult out = fromPortResult(result, options.fast, image);
  out.startMs = startMs;
  out.endMs = wallClockMs();
  return out;
}

std::string recordLine(const LoadResult& r) {
  PortRecord record;
  record.startMs = r.startMs;
  record.endMs = r.endMs;
  record.port = r.port;
  record.device = r.device;
  record.fast = r.fast;
  record.imageBytes = r.imageBytes;
  record.imageBlocks = (r.imageBytes + 63) / 64;
  record.imageSha256 = r.imageSha256;
  record.result = r.result;
  record.exitCode = r.exitCode;
  record.ackCode = r.ack;
  record.stoppedBlock = r.stoppedBlock;
  record.blocksAccepted = r.blocksAccepted;
  record.requestsSent = r.requestsSent;
  record.retries = r.retries;
  record.reason = r.reason;
  platform::Platform& os = platform::systemPlatform();
  if (!r.device.empty()) record.identity = identityOf(os.listPorts(), r.device);
  // An unopened report knows no host: the line gets this machine's, as a
  // program's record would.
  const Report report;
  nlohmann::ordered_json line = nlohmann::ordered_json::parse(report.line(record));
  line["host"] = os.hostName();
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace baseloader
