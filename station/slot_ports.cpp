#include "station/slot_ports.h"

#include "app/command_line.h"
#include "app/port_list.h"
#include "load/port_runner.h"

namespace station {

bool watchedPortFor(platform::Platform& os, const std::string& argument, platform::WatchedPort& out,
                    std::string& error) {
  out = platform::WatchedPort();
  PortSelector selector;
  if (!parsePortSelector(argument, selector, error)) return false;
  if (selector.kind == PortSelector::Kind::Auto) {
    error = "auto is not a slot's port: a station opens only the ports its slots name";
    return false;
  }
  if (selector.kind == PortSelector::Kind::None) {
    out.device = load::deviceName(os, parsePortArgument(argument.c_str()));
    return true;
  }
  // None matching is no unit; several, only the one it had.
  out.probe = [&os, selector, argument](const std::string& last) {
    return platform::unitAmong(matchPorts(os.listPorts(), selector, argument).matches, last);
  };
  return true;
}

}  // namespace station
