#include "station/station_run.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <random>

#include "ports/key.h"
#include "protocol/outcome.h"
#include "ui/summary.h"

namespace station {

struct Station::Slot {
  explicit Slot(SlotConfig c) : config(std::move(c)) {}
  SlotConfig config;
  bool present = false;
  long long appearances = 0;  // each time its port came
  long long consumed = 0;     // the appearance the last unit was loaded on
  long long lastUnit = 0;     // the number of that unit; 0: none yet
  bool armed = false;         // --next key: the operator said go
  bool loading = false;
  bool quarantined = false;
  bool showResult = false;  // the last unit's end, until it is taken away
  bool lastLoaded = false;
  bool lastHeld = false;
  std::string lastWhy;
  int failedInRow = 0;
  // --next scan: the serial bound to the slot's next unit, and the
  // appearance of the port it was scanned on (0: scanned before it came, or
  // during a load: it waits for the port's next appearance).
  std::string serial;
  bool serialReload = false;
  long long serialOn = 0;
  std::string unitSerial;  // of the unit loading, or loaded last
  // The product the bound serial picked (a slot that names none).
  std::optional<std::size_t> serialProduct;
  SlotTally tally;
  load::CancelToken cancel;
  // The unit's progress, for the board.
  int block = 0;
  int blocks = 0;
  int accepted = 0;
  int retries = 0;
  // While loading: Loading, or the gate its unit waits on.
  ui::SlotView::State phase = ui::SlotView::State::Loading;
  // Comings and goings of the port once a unit's transfer began, told after
  // its end: a unit's result comes before the news that it was taken away.
  bool onLine = false;
  struct News {
    bool present;
    long long unit;  // gone: the unit that went with the port
  };
  std::vector<News> heldNews;
  // The run's claim is on the port as named at the start; a unit's claim is
  // on the device that name leads to now, until the unit goes.
  std::unique_ptr<platform::PortClaim> unitClaim;
  std::thread thread;
  // The port its last unit started on: it has neither gone nor come anew
  // since. Under the station's lock.
  bool onItsUnit() const { return present && appearances == consumed; }
};

// The observers of a unit's load, through every open retry of it: the
// start is told once and the end not at all, since only the unit's last
// try ends it. The record's own observer is told on the slot's thread, as
// the transfer goes; the others (events, trace) through the station's news,
// so that none of them can hold the transfer or come out of order with it.
class Station::UnitRelay final : public load::PortObserver {
 public:
  UnitRelay(Station& station, Slot& slot, load::PortObserver& record,
            std::vector<std::shared_ptr<load::PortObserver>> more)
      : station_(station), slot_(slot), record_(record), more_(std::move(more)) {}

  void blockCount(int blocks) override {
    {
      const std::lock_guard<std::mutex> lock(station_.mutex_);
      slot_.blocks = blocks;
      slot_.onLine = true;
    }
    record_.blockCount(blocks);
    later([blocks](load::PortObserver& o) { o.blockCount(blocks); });
  }
  void blockStarted(int block) override {
    {
      const std::lock_guard<std::mutex> lock(station_.mutex_);
      slot_.block = slot_.blocks - block;  // last block first: k of n
    }
    record_.blockStarted(block);
    later([block](load::PortObserver& o) { o.blockStarted(block); });
  }
  void trySent(const load::TrySent& sent) override {
    record_.trySent(sent);
    if (more_.empty()) return;
    later([sent, frame = std::vector<std::uint8_t>(sent.frame, sent.frame + sent.size)](
              load::PortObserver& o) {
      load::TrySent copy = sent;
      copy.frame = frame.data();
      o.trySent(copy);
    });
  }
  void replyGathered(const load::ReplyGathered& reply) override {
    record_.replyGathered(reply);
    if (more_.empty()) return;
    later([reply, bytes = std::vector<std::uint8_t>(reply.bytes, reply.bytes + reply.size)](
              load::PortObserver& o) {
      load::ReplyGathered copy = reply;
      copy.bytes = bytes.data();
      o.replyGathered(copy);
    });
  }
  void retry() override {
    {
      const std::lock_guard<std::mutex> lock(station_.mutex_);
      ++slot_.retries;
    }
    record_.retry();
    later([](load::PortObserver& o) { o.retry(); });
  }
  void transactionEnded(const load::TransactionEnded& ended) override {
    record_.transactionEnded(ended);
    later([ended](load::PortObserver& o) { o.transactionEnded(ended); });
  }
  void blockAccepted(int block) override {
    {
      const std::lock_guard<std::mutex> lock(station_.mutex_);
      ++slot_.accepted;
    }
    record_.blockAccepted(block);
    later([block](load::PortObserver& o) { o.blockAccepted(block); });
  }
  void imageUnusable(const std::string& why) override {
    record_.imageUnusable(why);
    later([why](load::PortObserver& o) { o.imageUnusable(why); });
  }
  void transferEnded(int status) override {
    record_.transferEnded(status);
    later([status](load::PortObserver& o) { o.transferEnded(status); });
  }
  void started(const std::string& device) override {
    if (startedOnce_) return;
    startedOnce_ = true;
    record_.started(device);
    later([device](load::PortObserver& o) { o.started(device); });
  }
  void systemConsole(const std::string& device) override {
    if (warned_) return;
    warned_ = true;
    const std::lock_guard<std::mutex> lock(station_.mutex_);
    const std::size_t index = station_.indexOf(slot_);
    station_.publish([index, device](StationListener& l) { l.systemConsole(index, device); });
  }
  void finished(const load::PortResult& /*result*/) override {}
  // The unit's end, after its last try.
  void ended(const load::PortResult& result) {
    record_.finished(result);
    later([result](load::PortObserver& o) { o.finished(result); });
  }

 private:
  template <typename F>
  void later(F f) {
    if (more_.empty()) return;
    const std::lock_guard<std::mutex> lock(station_.mutex_);
    station_.tell([more = more_, f = std::move(f)] {
      for (const auto& observer : more) f(*observer);
    });
  }
  Station& station_;
  Slot& slot_;
  load::PortObserver& record_;
  std::vector<std::shared_ptr<load::PortObserver>> more_;
  bool startedOnce_ = false;
  bool warned_ = false;
};

namespace {

std::vector<std::pair<std::string, std::string>> namedPatterns(
    const std::vector<ProductImage>& products) {
  std::vector<std::pair<std::string, std::string>> named;
  named.reserve(products.size());
  for (const ProductImage& product : products)
    named.emplace_back(product.name, product.serialPattern);
  return named;
}

}  // namespace

Station::Station(platform::Platform& os, platform::Time& clock, platform::PresenceWatch& watch,
                 StationConfig config, Report* report, const std::string& image,
                 StationListener& listener)
    : os_(os),
      clock_(clock),
      watch_(watch),
      config_(std::move(config)),
      report_(report),
      image_(image),
      listeners_{&listener},
      host_(os.hostName()),
      picker_(namedPatterns(config_.products)) {
  for (const SlotConfig& slot : config_.slots) slots_.push_back(std::make_unique<Slot>(slot));
}

std::optional<std::size_t> Station::fixedProduct(std::size_t index) const {
  return index < config_.slotProducts.size() ? config_.slotProducts[index] : std::nullopt;
}

Station::~Station() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    over_ = true;
    cancelled_ = true;
    for (const auto& slot : slots_) slot->cancel.cancel(SIGTERM);
  }
  changed_.notify_all();
  watch_.wake();
  if (presence_.joinable()) presence_.join();
  for (const auto& slot : slots_)
    if (slot->thread.joinable()) slot->thread.join();
  endNews();
}

void Station::subscribe(StationListener& listener) { listeners_.push_back(&listener); }

void Station::publish(std::function<void(StationListener&)> news) {
  tell([this, news = std::move(news)] {
    for (StationListener* listener : listeners_) news(*listener);
  });
}

void Station::tell(std::function<void()> news) {
  news_.push_back(std::move(news));
  newsCame_.notify_one();
}

void Station::tellerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    newsCame_.wait(lock, [this] { return !news_.empty() || newsOver_; });
    if (news_.empty()) return;
    const std::function<void()> news = std::move(news_.front());
    news_.pop_front();
    // The listener is called with no lock held: a slow one holds no slot.
    lock.unlock();
    news();
    lock.lock();
  }
}

void Station::endNews() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    newsOver_ = true;
  }
  newsCame_.notify_all();
  if (teller_.joinable()) teller_.join();
}

// Finds the slot by address. It needs no lock of its own, as slots_ does not change after the
// constructor.
std::size_t Station::indexOf(const Slot& slot) const {
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].get() == &slot) return i;
  return 0;
}

void Station::run() {
  teller_ = std::thread([this] { tellerLoop(); });
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    startMs_ = clock_.nowMs();
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      Slot& slot = *slots_[i];
      slot.present = watch_.present(i);
      // A port present at the start is a unit to load at once.
      if (slot.present) {
        slot.appearances = 1;
        publish([i](StationListener& l) { l.present(i); });
      }
      if (config_.next == NextUnit::Key)
        publish([i](StationListener& l) { l.awaitingOperator(i); });
    }
  }
  presence_ = std::thread([this] { presenceLoop(); });
  for (std::size_t i = 0; i < slots_.size(); ++i)
    slots_[i]->thread = std::thread([this, i] { slotLoop(i); });
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return ending() && loading_ == 0; });
    over_ = true;
  }
  changed_.notify_all();
  watch_.wake();
  presence_.join();
  for (const auto& slot : slots_) slot->thread.join();
  // Everything that happened is told before the run is over.
  endNews();
}

void Station::presenceLoop() {
  // The end wakes the wait (and a wake before it ends the next at once).
  while (true) {
    const std::vector<platform::PresenceChange> changes =
        watch_.wait(std::chrono::milliseconds(1000));
    const std::lock_guard<std::mutex> lock(mutex_);
    if (over_) return;
    for (const platform::PresenceChange& change : changes) {
      if (change.index >= slots_.size()) continue;
      Slot& slot = *slots_[change.index];
      if (slot.present == change.present) continue;
      slot.present = change.present;
      if (change.present) ++slot.appearances;
      // The unit went: its device may be another slot's next.
      if (!change.present) slot.unitClaim.reset();
      // A port that goes takes the unit loaded while it was there, if any.
      const long long unit = slot.appearances == slot.consumed ? slot.lastUnit : 0;
      if (slot.onLine) {
        slot.heldNews.push_back({change.present, unit});
        continue;
      }
      if (change.present) {
        publish([i = change.index](StationListener& l) { l.present(i); });
      } else {
        // The unit is taken away: its result with it.
        if (config_.next != NextUnit::Key) slot.showResult = false;
        publish([i = change.index, unit](StationListener& l) { l.removed(i, unit); });
        // A serial scanned on this unit goes with it, never to the next one.
        if (!slot.serial.empty() && slot.serialOn == slot.appearances &&
            slot.appearances > slot.consumed) {
          const std::string why =
              "serial " + slot.serial + " dropped: its unit went before its load";
          slot.serial.clear();
          slot.serialReload = false;
          publish([i = change.index, why](StationListener& l) { l.diagnostic(i, why); });
        }
      }
    }
    if (!changes.empty()) changed_.notify_all();
  }
}

bool Station::startable(const Slot& slot) const {
  if (slot.quarantined || slot.loading || !slot.present) return false;
  // After a unit, its port must go and come again: that is the next unit.
  if (config_.next == NextUnit::Unplug) return slot.appearances > slot.consumed;
  if (config_.next == NextUnit::Scan)
    return slot.appearances > slot.consumed && !slot.serial.empty();
  return slot.armed;
}

void Station::slotLoop(std::size_t index) {
  Slot& slot = *slots_[index];
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return over_ || ending() || startable(slot); });
    if (over_ || ending()) return;
    slot.consumed = slot.appearances;
    slot.armed = false;
    slot.loading = true;
    slot.showResult = false;
    slot.block = slot.blocks = slot.accepted = slot.retries = 0;
    ++loading_;
    const long long unit = ++units_;
    slot.lastUnit = unit;
    const UnitStart start{index, unit, std::move(slot.serial), slot.serialReload,
                          fixedProduct(index) ? fixedProduct(index) : slot.serialProduct};
    slot.serial.clear();
    slot.serialReload = false;
    slot.serialProduct.reset();
    slot.unitSerial = start.serial;
    publish([index, unit](StationListener& l) { l.started(index, unit); });
    lock.unlock();
    const load::PortResult result = runUnit(index, start);
    lock.lock();
    slot.loading = false;
    --loading_;
    account(index, unit, result);
    changed_.notify_all();
  }
}

namespace {

// The open says only "in use by another program"; a look without an open
// names the program, as --check does.
void nameHolder(platform::Platform& os, load::PortResult& result) {
  if (result.device.empty()) return;
  const std::string said = result.device + " is in use by ";
  const std::vector<platform::PortCheck> checks = os.checkDevices({result.device});
  if (checks.empty()) return;
  for (const std::string& problem : checks.front().problems) {
    if (!problem.starts_with(said)) continue;
    result.reason = problem;
    result.failure = problem.substr(result.device.size() + 4);
    return;
  }
}

}  // namespace

std::string slotHeldByAnotherLoader(platform::Platform& os, const std::vector<SlotConfig>& slots) {
  std::vector<std::string> devices;
  for (const SlotConfig& slot : slots) {
    const load::PortRequest request = slot.request();
    devices.push_back(request.unresolved.empty() ? load::deviceName(os, request.port) : "");
  }
  // One look at them all, none opened.
  const std::vector<platform::PortCheck> checks = os.checkDevices(devices);
  for (std::size_t i = 0; i < slots.size() && i < checks.size(); ++i) {
    if (devices[i].empty()) continue;
    for (const std::string& problem : checks[i].problems)
      if (problem.starts_with(devices[i] + " is in use by baseloader (pid "))
        return "slot " + slots[i].name + ": " + problem;
  }
  return {};
}

std::vector<std::unique_ptr<platform::PortClaim>> claimSlots(platform::Platform& os,
                                                             std::vector<SlotConfig>& slots,
                                                             std::string& refusal) {
  refusal.clear();
  std::vector<std::unique_ptr<platform::PortClaim>> claims;
  for (SlotConfig& slot : slots) {
    const std::string key = ports::portNameKey(slot.port, os);
    platform::ClaimResult claimed = os.claimPort(key);
    if (claimed.refused) {
      refusal = "slot " + slot.name + ": " + slot.port + " is claimed by another station" +
                (claimed.holder.empty() ? "" : " (" + claimed.holder + ")");
      return {};
    }
    if (claimed.claim) {
      claims.push_back(std::move(claimed.claim));
      slot.claimKey = key;
    }
  }
  return claims;
}

load::PortResult Station::runUnit(std::size_t index, const UnitStart& start) {
  Slot& slot = *slots_[index];
  const std::string& name = slot.config.name;
  const long long unit = start.unit;
  RecordSink record(report_, slot.config.port, std::string(), config_.fast);
  // A unit of a product gets that product's image; any other the station's.
  const ProductImage* product = start.product ? &config_.products.at(*start.product) : nullptr;
  const std::string& bytes = product != nullptr ? product->bytes : image_;
  record.image(bytes, product != nullptr ? product->approved : config_.imageApproved);
  if (product != nullptr) record.product(product->name);
  record.stationUnit(name, unit, config_.stationRun);
  if (config_.next == NextUnit::Scan) record.unitSerial(start.serial, start.reload);
  // The unit's load for the config's observer and every listener that asks.
  std::vector<std::shared_ptr<load::PortObserver>> more;
  if (config_.unitObserver)
    if (std::shared_ptr<load::PortObserver> o = config_.unitObserver(index, unit))
      more.push_back(o);
  for (StationListener* listener : listeners_)
    if (std::shared_ptr<load::PortObserver> o = listener->unitObserverFor(
            index, unit, start.serial, product != nullptr ? product->name : std::string()))
      more.push_back(o);
  UnitRelay relay(*this, slot, record, std::move(more));

  const load::ImageSource image = [&bytes] {
    ImageForLoad shared;
    shared.shared = &bytes;
    return shared;
  };
  const std::uint64_t firstMs = clock_.nowMs();
  std::uint64_t firstStartMs = 0;
  load::PortResult result;
  // The unit's end with nothing sent.
  const auto unsent = [&](protocol::Outcome outcome, int signal) {
    result.outcome = outcome;
    result.signal = signal;
    result.exitCode = protocol::exitCode(outcome, signal);
    result.given = slot.config.port;
    result.startMs = firstMs;
    result.endMs = clock_.nowMs();
    relay.ended(result);
    return result;
  };
  if (std::string holder; !claimUnit(slot, holder)) {
    const load::PortRequest request = slot.config.request();
    result.device = load::deviceName(os_, request.port);
    result.shown = request.port.path.empty() ? slot.config.port : request.port.path;
    result.failure = holder.empty() ? "in use by another baseloader station"
                                    : "in use by baseloader (" + holder + ")";
    result.reason = result.device + " is " + result.failure;
    result.held = true;
    return unsent(protocol::Outcome::PortError, 0);
  }
  // The line's release: a unit it holds is sent nothing.
  setPhase(slot, ui::SlotView::State::BeforeGate);
  const GateVerdict release =
      runBeforeGate(os_, config_.gates, gateUnit(index, start), &slot.cancel.stop());
  setPhase(slot, ui::SlotView::State::Loading);
  if (!release.passed) {
    result.reason = release.reason;
    return unsent(release.stopped != 0 ? protocol::Outcome::Interrupted : protocol::Outcome::Held,
                  release.stopped);
  }
  const auto stillThisUnit = [&] {
    const std::lock_guard<std::mutex> lock(mutex_);
    return slot.onItsUnit();
  };
  for (int attempt = 0;; ++attempt) {
    const load::PortRequest request = slot.config.request();
    result = load::runPort(os_, request, image, load::RunOptions{config_.fast}, relay, slot.cancel);
    if (attempt == 0) firstStartMs = result.startMs;
    // Another program's hold is no new port's passing state: waiting for it
    // would load the unit after that program, maybe a second time.
    if (result.outcome != protocol::Outcome::PortError || result.held) break;
    if (clock_.nowMs() - firstMs >= kOpenRetryMs || !stillThisUnit()) break;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (cancelled_) break;
    }
    // A cancel during the pause ends the next try as interrupted; the next
    // unit plugged in during it is a unit of its own.
    clock_.sleepMs(kOpenRetryPauseMs);
    if (!stillThisUnit()) break;
  }
  if (result.held) nameHolder(os_, result);
  result.startMs = firstStartMs;
  if (result.outcome == protocol::Outcome::Loaded) checkUnit(index, start, record, result);
  relay.ended(result);
  if (const std::string& lost = record.lostRecord(); !lost.empty()) {
    const std::lock_guard<std::mutex> lock(mutex_);
    recordLost_ = true;
    publish([index, lost](StationListener& l) { l.diagnostic(index, lost); });
  }
  return result;
}

bool Station::claimUnit(Slot& slot, std::string& holder) {
  std::unique_ptr<platform::PortClaim> last;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    last = std::move(slot.unitClaim);
  }
  last.reset();
  const load::PortRequest request = slot.config.request();
  if (!request.unresolved.empty()) return true;  // its load says why
  const std::string device = ports::portKey(request.port, os_);
  // Held since the start: the station's claims are on the ports as named
  // then, and the kernel may hand one slot's device out again on another.
  if (std::ranges::any_of(slots_, [&](const auto& s) { return s->config.claimKey == device; }))
    return true;
  const std::uint64_t firstMs = clock_.nowMs();
  while (true) {
    platform::ClaimResult claimed = os_.claimPort(device);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // A unit that went in the meantime keeps no claim on what came after it.
      if (!claimed.refused) {
        if (slot.onItsUnit())
          slot.unitClaim = std::move(claimed.claim);
        else
          last = std::move(claimed.claim);
        break;
      }
      // Another station's unit, or this one's slot whose unit went a moment
      // ago and whose going is not seen yet: the latter ends soon.
      if (cancelled_ || !slot.onItsUnit() || clock_.nowMs() - firstMs >= kOpenRetryMs) {
        holder = claimed.holder;
        return false;
      }
    }
    clock_.sleepMs(kOpenRetryPauseMs);
  }
  return true;
}

void Station::setPhase(Slot& slot, ui::SlotView::State phase) {
  const std::lock_guard<std::mutex> lock(mutex_);
  slot.phase = phase;
}

GateUnit Station::gateUnit(std::size_t index, const UnitStart& start) {
  GateUnit facts;
  facts.slot = slots_[index]->config.name;
  facts.unit = start.unit;
  facts.unitSerial = start.serial;
  if (start.product) facts.product = config_.products.at(*start.product).name;
  facts.stationRun = config_.stationRun;
  if (report_ != nullptr) facts.tags = report_->tags();
  return facts;
}

void Station::checkUnit(std::size_t index, const UnitStart& start, RecordSink& record,
                        load::PortResult& result) {
  if (config_.gates.after.empty()) return;
  Slot& slot = *slots_[index];
  setPhase(slot, ui::SlotView::State::AfterGate);
  const GateVerdict check =
      runAfterGate(os_, config_.gates, gateUnit(index, start), record.lineAsFinished(result),
                   protocol::recordResult(result.outcome), &slot.cancel.stop());
  setPhase(slot, ui::SlotView::State::Loading);
  if (check.passed) return;
  // The device has the image; the line's check of it did not pass.
  result.outcome =
      check.stopped != 0 ? protocol::Outcome::Interrupted : protocol::Outcome::CheckFailed;
  result.signal = check.stopped;
  result.exitCode = protocol::exitCode(result.outcome, check.stopped);
  result.reason = check.reason;
  result.endMs = std::max(result.endMs, os_.nowMs());
}

void Station::account(std::size_t index, long long unit, const load::PortResult& result) {
  Slot& slot = *slots_[index];
  const protocol::Kind kind = protocol::kindOf(result.outcome);
  SlotTally& tally = slot.tally;
  ++tally.kinds[static_cast<int>(kind)];
  tally.lastUnitMs = static_cast<std::int64_t>(result.endMs - result.startMs);
  tally.retries += result.retries;
  // "remove" only while the unit is still there: it may have gone already.
  slot.showResult = config_.next == NextUnit::Key || slot.onItsUnit();
  slot.lastLoaded = kind == protocol::Kind::Loaded;
  slot.lastHeld = kind == protocol::Kind::Held;
  slot.lastWhy = ui::unitWhy(result);
  if (kind == protocol::Kind::Held) {
    // The line's hold says nothing of the slot, and the unit was never loaded.
    ++tally.held;
  } else if (kind == protocol::Kind::Loaded) {
    ++tally.loaded;
    ++loaded_;
    // Counted at once: a second scan of it is refused from now on.
    if (!slot.unitSerial.empty())
      config_.loaded[slot.unitSerial] = {isoUtc(wallClockMs()), host_, slot.config.name};
    tally.loadedSeconds += result.seconds();
    ++tally.loadedByTime[ui::loadTimeBucket(result.seconds())];
    slot.failedInRow = 0;
  } else {
    ++tally.failed;
    // A cancelled load says nothing of the slot.
    if (kind != protocol::Kind::Interrupted) ++slot.failedInRow;
  }
  publish([index, unit, result](StationListener& l) { l.ended(index, unit, result); });
  for (const Slot::News& news : slot.heldNews) {
    if (news.present) {
      publish([index](StationListener& l) { l.present(index); });
    } else {
      if (config_.next != NextUnit::Key) slot.showResult = false;
      publish([index, unit = news.unit](StationListener& l) { l.removed(index, unit); });
    }
  }
  slot.heldNews.clear();
  slot.onLine = false;
  // The count reached: no slot is to wait for its next unit.
  if (config_.count > 0 && loaded_ >= config_.count) stop();
  if (config_.quarantine > 0 && slot.failedInRow >= config_.quarantine && !slot.quarantined) {
    slot.quarantined = true;
    publish([index, n = slot.failedInRow](StationListener& l) { l.quarantined(index, n); });
  } else if (config_.next == NextUnit::Key && !ending()) {
    publish([index](StationListener& l) { l.awaitingOperator(index); });
  }
}

void Station::stop() {
  if (stopping_) return;
  stopping_ = true;
  publish([](StationListener& l) { l.stopping(); });
  changed_.notify_all();
}

CommandResult Station::submit(const Command& command) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return take(command);
}

namespace {

CommandResult refused(std::string reason) {
  return {CommandResult::Status::Refused, std::move(reason)};
}

}  // namespace

CommandResult Station::take(const Command& command) {
  switch (command.kind) {
    case Command::Kind::Next:
    case Command::Kind::Clear:
    case Command::Kind::Key:
      if (command.slot >= slots_.size())
        return {CommandResult::Status::NoSuchSlot, "no slot has that name"};
      break;
    default:
      break;
  }
  switch (command.kind) {
    case Command::Kind::Next:
      return nextUnit(command.slot);
    case Command::Kind::Clear:
      return clearSlot(command.slot);
    case Command::Kind::Key:
      // A quarantined slot's key clears it; any other starts its next unit.
      if (slots_[command.slot]->quarantined) return clearSlot(command.slot);
      return nextUnit(command.slot);
    case Command::Kind::Signals:
      takeSignals(command.signals);
      return {};
    case Command::Kind::Stop:
      if (stopping_) return refused("the station is already stopping");
      stop();
      return {};
    case Command::Kind::Cancel:
      if (cancelled_) return refused("the station's loads are already cancelled");
      stop();
      cancelAll(SIGINT);
      return {};
    case Command::Kind::Scan:
      return scan(command);
    case Command::Kind::Reload:
      return reload(command.serial);
    case Command::Kind::None:
      return {};
    case Command::Kind::Unknown:
      return refused(command.reason);
  }
  return {};
}

void Station::interrupt(const platform::SignalCount& signals) {
  Command command;
  command.kind = Command::Kind::Signals;
  command.signals = signals;
  submit(command);
}

void Station::interrupt(int signal) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Command command;
  command.kind = Command::Kind::Signals;
  command.signals = {interrupts_, ending_};
  if (signal == SIGINT)
    ++command.signals.interrupts;
  else if (command.signals.ending == 0)
    command.signals.ending = signal;
  take(command);
}

void Station::takeSignals(const platform::SignalCount& signals) {
  if (signals.interrupts <= interrupts_ && (signals.ending == 0 || ending_ != 0)) return;
  interrupts_ = std::max(interrupts_, signals.interrupts);
  if (ending_ == 0) ending_ = signals.ending;
  signal_ = ending_ != 0 ? ending_ : SIGINT;
  stop();
  if ((ending_ == 0 && interrupts_ < 2) || cancelled_) return;
  cancelAll(signal_);
}

void Station::cancelAll(int signal) {
  cancelled_ = true;
  for (const auto& slot : slots_) slot->cancel.cancel(signal);
  changed_.notify_all();
}

CommandResult Station::next(std::size_t index) {
  return submit({Command::Kind::Next, index, {}, {}, {}});
}

CommandResult Station::clear(std::size_t index) {
  return submit({Command::Kind::Clear, index, {}, {}, {}});
}

CommandResult Station::key(std::size_t index) {
  return submit({Command::Kind::Key, index, {}, {}, {}});
}

CommandResult Station::nextUnit(std::size_t index) {
  Slot& slot = *slots_[index];
  const std::string name = "slot " + slot.config.name;
  if (config_.next == NextUnit::Scan)
    return refused(name + ": its next unit starts once it has a serial (--next scan)");
  if (config_.next != NextUnit::Key)
    return refused(name + ": its next unit starts when its port appears (--next unplug)");
  if (ending()) return refused(name + ": the station is stopping");
  if (slot.quarantined) return refused(name + " is quarantined: clear it first");
  if (slot.loading) return refused(name + " is loading");
  slot.armed = true;
  slot.showResult = false;
  changed_.notify_all();
  return {};
}

CommandResult Station::scan(const Command& command) {
  if (config_.next != NextUnit::Scan) return refused("this station takes no scans (--next scan)");
  if (command.slot != Command::kAnySlot && command.slot >= slots_.size())
    return {CommandResult::Status::NoSuchSlot, "no slot has that name"};
  const std::string& serial = command.serial;
  const std::string shown = shownSerial(serial);
  if (std::string why = config_.serialRules.refusal(serial); !why.empty())
    return refused(std::move(why));
  if (config_.serialRefusal)
    if (std::string why = config_.serialRefusal(serial); !why.empty())
      return refused(std::move(why));
  if (ending()) return refused("serial " + shown + ": the station is stopping");
  // A serial is one unit's: bound to a slot, or on its way in.
  for (const auto& other : slots_) {
    if (command.slot != Command::kAnySlot && other.get() == slots_[command.slot].get()) continue;
    if (other->serial == serial)
      return refused("serial " + shown + " is bound to slot " + other->config.name + " already");
    if (other->loading && other->unitSerial == serial)
      return refused("serial " + shown + " is loading on slot " + other->config.name);
  }
  bool reloading = false;
  if (config_.uniqueSerial) {
    if (const auto seen = config_.loaded.find(serial); seen != config_.loaded.end()) {
      const auto allowed = std::ranges::find(reloads_, serial);
      if (allowed == reloads_.end())
        return refused("serial " + shown + " was loaded at " + seen->second.time + " on " +
                       seen->second.host + " slot " + seen->second.slot + " (reload " + serial +
                       " to load it again)");
      reloads_.erase(allowed);
      reloading = true;
    }
  }
  std::size_t index = command.slot;
  if (index == Command::kAnySlot) {
    // The one slot whose unit is there and waits for its serial.
    std::vector<std::size_t> waiting;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      const Slot& s = *slots_[i];
      if (s.present && s.appearances > s.consumed && !s.loading && !s.quarantined &&
          s.serial.empty())
        waiting.push_back(i);
    }
    if (waiting.size() != 1) {
      if (reloading) reloads_.push_back(serial);
      if (waiting.empty())
        return refused("serial " + shown + ": no slot has a unit waiting for its serial");
      std::string names;
      for (const std::size_t i : waiting)
        names += (names.empty() ? "" : ", ") + slots_[i]->config.name;
      return refused("serial " + shown + ": " + std::to_string(waiting.size()) +
                     " slots have a unit waiting for its serial (" + names + "): scan SLOT SERIAL");
    }
    index = waiting.front();
  }
  Slot& slot = *slots_[index];
  // A slot that names no product loads the one its unit's serial picks.
  std::optional<std::size_t> picked;
  if (!config_.products.empty() && !fixedProduct(index)) {
    ProductPick pick = picker_.pick(serial);
    if (!pick.product) {
      if (reloading) reloads_.push_back(serial);
      return refused("serial " + shown + " " + pick.refusal);
    }
    picked = pick.product;
  }
  slot.serialProduct = picked;
  const std::string replaced = slot.serial == serial ? std::string() : slot.serial;
  slot.serial = serial;
  slot.serialReload = reloading;
  // Scanned on a unit that is there and not loaded yet: it goes with that unit.
  slot.serialOn =
      slot.present && slot.appearances > slot.consumed && !slot.loading ? slot.appearances : 0;
  publish([index, serial, replaced](StationListener& l) { l.scanned(index, serial, replaced); });
  changed_.notify_all();
  return {};
}

CommandResult Station::reload(const std::string& serial) {
  if (!config_.uniqueSerial)
    return refused("reload " + shownSerial(serial) + ": the station has no --unique-serial");
  if (std::string why = config_.serialRules.refusal(serial); !why.empty())
    return refused(std::move(why));
  if (std::ranges::find(reloads_, serial) == reloads_.end()) reloads_.push_back(serial);
  return {};
}

CommandResult Station::clearSlot(std::size_t index) {
  Slot& slot = *slots_[index];
  if (!slot.quarantined) return refused("slot " + slot.config.name + " is not quarantined");
  slot.quarantined = false;
  slot.failedInRow = 0;
  slot.showResult = false;
  slot.armed = false;
  publish([index](StationListener& l) { l.cleared(index); });
  if (config_.next == NextUnit::Key && !ending())
    publish([index](StationListener& l) { l.awaitingOperator(index); });
  changed_.notify_all();
  return {};
}

int Station::signal() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return signal_;
}

bool Station::cancelled() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

bool Station::recordLost() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return recordLost_;
}

std::vector<SlotTally> Station::tallies() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<SlotTally> all;
  all.reserve(slots_.size());
  for (const auto& slot : slots_) {
    all.push_back(slot->tally);
    all.back().quarantined = slot->quarantined;
  }
  return all;
}

std::uint64_t Station::elapsedMs() {
  const std::uint64_t now = clock_.nowMs();
  const std::lock_guard<std::mutex> lock(mutex_);
  // The clock is read before the lock is taken, so run() may set a later start in between; the
  // unsigned difference would then wrap to a huge number.
  return now > startMs_ ? now - startMs_ : 0;
}

ui::StationView Station::view() {
  const std::uint64_t elapsed = elapsedMs();
  const std::lock_guard<std::mutex> lock(mutex_);
  ui::StationView view;
  view.elapsedMs = elapsed;
  view.stopping = stopping_;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = *slots_[i];
    ui::SlotView row;
    row.name = slot.config.name;
    // A scanner's keys are letters and digits: with scans no slot has a key.
    row.key = config_.next == NextUnit::Scan ? std::string() : slotKey(i);
    row.block = slot.block;
    row.blocks = slot.blocks;
    row.accepted = slot.accepted;
    row.retries = slot.retries;
    row.loaded = slot.tally.loaded;
    row.failed = slot.tally.failed;
    row.lastUnitMs = slot.tally.lastUnitMs;
    row.unit = slot.lastUnit;
    row.byKey = config_.next == NextUnit::Key;
    using State = ui::SlotView::State;
    if (slot.quarantined) {
      row.state = State::Quarantined;
      row.why = slot.lastWhy;
    } else if (slot.loading) {
      row.state = slot.phase;
    } else if (slot.showResult) {
      row.state = slot.lastLoaded ? State::Loaded : State::Failed;
      if (!slot.lastLoaded) row.why = slot.lastWhy;
      row.held = slot.lastHeld;
    } else if (config_.next == NextUnit::Key && slot.present) {
      row.state = State::PressKey;
    } else if (config_.next == NextUnit::Scan && slot.present && slot.appearances > slot.consumed) {
      row.state = State::ScanSerial;
    } else {
      row.state = State::Waiting;
    }
    // The unit's own while it loads or its end is shown, unless the next
    // unit's is scanned already.
    row.serial =
        slot.loading || (slot.serial.empty() && slot.showResult) ? slot.unitSerial : slot.serial;
    view.loaded += row.loaded;
    view.failed += row.failed;
    if (slot.quarantined) ++view.quarantined;
    view.slots.push_back(row);
  }
  return view;
}

std::string newStationRunId() {
  std::random_device random;
  std::string id;
  for (int i = 0; i < 4; ++i) {
    char four[8];
    // Padded to four digits, so the id keeps its length: 0x2a becomes "002a". The buffer holds the
    // four digits and the closing zero.
    std::snprintf(four, sizeof four, "%04x", static_cast<unsigned>(random() & 0xffff));
    id += four;
  }
  return id;
}

}  // namespace station
