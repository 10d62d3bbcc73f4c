/*
 * Routes each line call to one of several simulated lines, chosen by the calling thread.
 * openDevice notes the station's id and the line in thread-local variables, and bound() gives that
 * line back to the calls that follow. A thread must therefore open a device before it reads,
 * writes or sleeps; until then those calls fail, return nothing or take no time. Settings texts
 * and files go to files_, which all threads share. The map of lines has no lock, so lines are to
 * be added before threads use it.
 */
#include "platform/simulated/simulated_station.h"

#include <atomic>

namespace platform {

namespace {
// Ids start at 1, so the 0 of a thread that has opened nothing matches no station.
std::atomic<std::uint64_t> nextStation{1};
// The station and line this thread is bound to; the id tells a station
// apart from a later one at the same address.
thread_local std::uint64_t boundStation = 0;
// Not owned: the line belongs to its station's map, and bound() compares the id before this
// pointer is used.
thread_local SimulatedPlatform* boundLine = nullptr;
thread_local OpenError openError;
}  // namespace

SimulatedStation::SimulatedStation() : id_(nextStation++) {}

// The reference stays valid while other lines are added, as each line has its own allocation.
// Adding the same name again destroys the earlier line, and references to it with it.
SimulatedPlatform& SimulatedStation::addLine(const std::string& name) {
  auto target = std::make_unique<SimulatedPlatform>();
  target->devices = {name};
  SimulatedPlatform& ref = *target;
  lines_[name] = std::move(target);
  return ref;
}

SimulatedPlatform* SimulatedStation::bound() const {
  return boundStation == id_ ? boundLine : nullptr;
}

std::string SimulatedStation::comDeviceName(int portNumber) const {
  return files_.comDeviceName(portNumber);
}

bool SimulatedStation::buildSettings(const char* text, LineSettings& out) {
  return files_.buildSettings(text, out);
}

std::vector<PortCheck> SimulatedStation::checkDevices(const std::vector<std::string>& names) {
  std::vector<PortCheck> checks;
  for (const std::string& name : names) {
    const auto it = lines_.find(name);
    if (it == lines_.end()) {
      PortCheck absent;
      absent.problems.push_back(OpenError::of(name, " ", "does not exist").named);
      checks.push_back(std::move(absent));
    } else {
      // Asked for one name, the line returns exactly one result, so front() is there.
      checks.push_back(it->second->checkDevices({name}).front());
    }
  }
  return checks;
}

Handle SimulatedStation::openDevice(const std::string& name) {
  const auto it = lines_.find(name);
  if (it == lines_.end()) {
    openError = OpenError::of(name, " ", "does not exist");
    return kInvalidHandle;
  }
  // The thread is bound before the open is tried, so a refused open also leaves it on this line.
  // An unknown name leaves the earlier binding as it was.
  boundStation = id_;
  boundLine = it->second.get();
  const Handle h = boundLine->openDevice(name);
  openError = boundLine->lastOpenError();
  return h;
}

std::unique_ptr<SerialLine> SimulatedStation::openLine(const std::string& name) {
  const Handle h = openDevice(name);
  if (h == kInvalidHandle) return nullptr;
  // The HandleLine is given the line itself, not the station, so its calls do not depend on which
  // thread is bound.
  return std::make_unique<HandleLine>(*boundLine, *boundLine, h);
}

bool SimulatedStation::setSettings(Handle h, const LineSettings& settings) {
  SimulatedPlatform* target = bound();
  return target != nullptr && target->setSettings(h, settings);
}

bool SimulatedStation::setTimeouts(Handle h, const Timeouts& timeouts) {
  SimulatedPlatform* target = bound();
  return target != nullptr && target->setTimeouts(h, timeouts);
}

void SimulatedStation::clearErrors(Handle h) {
  if (SimulatedPlatform* target = bound()) target->clearErrors(h);
}

void SimulatedStation::purge(Handle h) {
  if (SimulatedPlatform* target = bound()) target->purge(h);
}

std::uint32_t SimulatedStation::write(Handle h, const std::uint8_t* bytes, std::uint32_t count) {
  SimulatedPlatform* target = bound();
  return target != nullptr ? target->write(h, bytes, count) : 0;
}

ReadResult SimulatedStation::read(Handle h, std::uint8_t* into, std::uint32_t maxCount) {
  SimulatedPlatform* target = bound();
  return target != nullptr ? target->read(h, into, maxCount) : ReadResult{};
}

bool SimulatedStation::close(Handle h) {
  SimulatedPlatform* target = bound();
  return target != nullptr && target->close(h);
}

OpenError SimulatedStation::lastOpenError() const { return openError; }

void SimulatedStation::sleepMs(std::uint32_t ms) {
  if (SimulatedPlatform* target = bound()) target->sleepMs(ms);
}

std::uint64_t SimulatedStation::nowMs() {
  SimulatedPlatform* target = bound();
  // Times from threads on different lines cannot be compared, as each line has its own clock.
  return target != nullptr ? target->nowMs() : 0;
}

KeyWait SimulatedStation::waitForKey() {
  ++keyWaits;
  return keyResult;
}

int SimulatedStation::interruptRequest() const {
  if (const SimulatedPlatform* target = bound()) return target->interruptRequest();
  // The map is in name order, so COM10 is asked before COM2; each line answers by its own clock.
  for (const auto& [name, target] : lines_)
    if (const int signal = target->interruptRequest(); signal != 0) return signal;
  return 0;
}

void SimulatedStation::clearInterruptRequest() {
  // This goes to all lines, even from a bound thread, but each drops only a request its own clock
  // has reached.
  for (const auto& [name, target] : lines_) target->clearInterruptRequest();
}

}  // namespace platform
