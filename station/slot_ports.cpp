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
  // None or several matching is no unit to load: not there.
  out.probe = [&os, selector, argument] {
    return matchPorts(os.listPorts(), selector, argument).matches.size() == 1;
  };
  return true;
}

}  // namespace station
