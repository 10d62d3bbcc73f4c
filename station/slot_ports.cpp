/*
 * Turns a slot's port argument into what the presence watch checks. A plain port gives a fixed
 * device name; a selector gives a probe that lists the ports anew at each call and holds its own
 * copies.
 */
#include "station/slot_ports.h"

#include "ports/key.h"
#include "ports/resolve.h"

namespace station {

bool watchedPortFor(platform::Platform& os, const std::string& argument, platform::WatchedPort& out,
                    std::string& error) {
  out = platform::WatchedPort();
  PortSelector selector;
  if (!ports::checkSlotPort(argument, selector, error)) return false;
  if (selector.kind == PortSelector::Kind::None) {
    out.device = ports::listedDeviceName(os, parsePortArgument(argument.c_str()));
    return true;
  }
  // None matching is no unit; several, only the one it had.
  out.probe = [&os, selector, argument](const std::string& last) {
    return platform::unitAmong(matchPorts(os.listPorts(), selector, argument).matches, last);
  };
  return true;
}

}  // namespace station
