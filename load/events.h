// What happens in one port's load, as typed events for whoever shows or
// records it. Neither the transfer nor the runner writes anything itself:
// the console forms, the board and the record are observers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace load {

struct PortResult;

// One request frame as it went out, at `ms` since the line was opened.
struct TrySent {
  int block;
  int tryNumber;
  const std::uint8_t* frame;
  std::size_t size;
  std::uint64_t ms;
};

// What one try's read gathered, valid or not.
struct ReplyGathered {
  const std::uint8_t* bytes;
  std::size_t size;
  bool valid;
  std::uint64_t ms;
};

// The end of a transaction: its status (0 answered, 1 bytes but no valid
// reply, 2 nothing), the try that was answered (or 100), and whether it ran
// with a progress label.
struct TransactionEnded {
  int status;
  int tryNumber;
  bool progress;
};

class TransferObserver {
 public:
  virtual ~TransferObserver() = default;
  virtual void blockCount(int /*blocks*/) {}
  virtual void blockStarted(int /*block*/) {}
  virtual void trySent(const TrySent& /*sent*/) {}
  virtual void replyGathered(const ReplyGathered& /*reply*/) {}
  // A try got no valid reply and another follows.
  virtual void retry() {}
  virtual void transactionEnded(const TransactionEnded& /*ended*/) {}
  virtual void blockAccepted(int /*block*/) {}
  // The image cannot be sent, and why ("is empty"); nothing goes out.
  virtual void imageUnusable(const std::string& /*why*/) {}
  // The transfer's own status at its end (0, or 4 when a block failed).
  virtual void transferEnded(int /*status*/) {}
};

// A port's whole sequence: the transfer's events, and around them the start,
// a warning for a line that is the system console, and the end.
class PortObserver : public TransferObserver {
 public:
  // The device the port names, about to be probed and opened.
  virtual void started(const std::string& /*device*/) {}
  virtual void systemConsole(const std::string& /*device*/) {}
  virtual void finished(const PortResult& /*result*/) {}
};

}  // namespace load

namespace load {

// Several observers of one port, each told every event in turn.
class ObserverList final : public PortObserver {
 public:
  explicit ObserverList(std::initializer_list<PortObserver*> observers) : list_(observers) {}
  void blockCount(int blocks) override {
    each([&](PortObserver& o) { o.blockCount(blocks); });
  }
  void blockStarted(int block) override {
    each([&](PortObserver& o) { o.blockStarted(block); });
  }
  void trySent(const TrySent& sent) override {
    each([&](PortObserver& o) { o.trySent(sent); });
  }
  void replyGathered(const ReplyGathered& reply) override {
    each([&](PortObserver& o) { o.replyGathered(reply); });
  }
  void retry() override {
    each([](PortObserver& o) { o.retry(); });
  }
  void transactionEnded(const TransactionEnded& ended) override {
    each([&](PortObserver& o) { o.transactionEnded(ended); });
  }
  void blockAccepted(int block) override {
    each([&](PortObserver& o) { o.blockAccepted(block); });
  }
  void imageUnusable(const std::string& why) override {
    each([&](PortObserver& o) { o.imageUnusable(why); });
  }
  void transferEnded(int status) override {
    each([&](PortObserver& o) { o.transferEnded(status); });
  }
  void started(const std::string& device) override {
    each([&](PortObserver& o) { o.started(device); });
  }
  void systemConsole(const std::string& device) override {
    each([&](PortObserver& o) { o.systemConsole(device); });
  }
  void finished(const PortResult& result) override {
    each([&](PortObserver& o) { o.finished(result); });
  }

 private:
  template <typename F>
  void each(F f) {
    for (PortObserver* o : list_) f(*o);
  }
  std::vector<PortObserver*> list_;
};

}  // namespace load
