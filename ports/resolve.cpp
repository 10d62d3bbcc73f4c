#include "ports/resolve.h"

#include <algorithm>

namespace ports {

bool readArgument(const std::string& text, Argument& out, std::string& error) {
  out = Argument();
  if (!parsePortSelector(text, out.selector, error)) return false;
  out.port = parsePortArgument(text.c_str());
  if (out.selector.kind != PortSelector::Kind::None) return true;
  if (out.port.path.empty() && portNumberTooLarge(text.c_str())) {
    error = "port number too large: " + text;
    return false;
  }
  out.note = portArgumentNote(text.c_str(), out.port);
  return true;
}

bool checkSlotPort(const std::string& text, PortSelector& selector, std::string& error) {
  if (!parsePortSelector(text, selector, error)) return false;
  if (selector.kind == PortSelector::Kind::Auto) {
    error = kAutoSlotError;
    return false;
  }
  return true;
}

Resolved resolve(const std::string& given, const std::vector<platform::PortInfo>& listed) {
  PortSelector selector;
  std::string error;
  if (!parsePortSelector(given, selector, error)) return {PortId{}, error};
  if (selector.kind == PortSelector::Kind::None) return {parsePortArgument(given.c_str()), {}};
  const PortMatch match = matchPorts(listed, selector, given);
  if (match.matches.size() == 1) return {parsePortArgument(match.matches.front().name.c_str()), {}};
  return {PortId{}, match.reason};
}

bool isSelector(const std::string& given) {
  PortSelector selector;
  std::string error;
  return !parsePortSelector(given, selector, error) || selector.kind != PortSelector::Kind::None;
}

Resolved resolve(platform::Platform& os, const std::string& given) {
  return resolve(given, isSelector(given) ? os.listPorts() : std::vector<platform::PortInfo>());
}

std::vector<Resolved> resolveAll(platform::Platform& os, const std::vector<std::string>& given) {
  std::vector<platform::PortInfo> listed;
  if (std::ranges::any_of(given, isSelector)) listed = os.listPorts();
  std::vector<Resolved> resolved;
  resolved.reserve(given.size());
  for (const std::string& text : given) resolved.push_back(resolve(text, listed));
  return resolved;
}

}  // namespace ports
