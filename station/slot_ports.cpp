/*
 * Turns the text of a slot's port into something the presence watch can check: a device name for a
 * plain port, or a probe for a port that must be looked up.
 */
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
  // None or several matching is no unit to load: not there.
  out.probe = [&os, selector, argument] {
    // The list is fetched on each call, so plugging and unplugging show.
    return matchPorts(os.listPorts(), selector, argument).matches.size() == 1;
  };
  return true;
}

}  // namespace station
