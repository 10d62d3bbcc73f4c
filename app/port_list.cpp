#include "app/port_list.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ports/selector.h"

using ports::oneLine;

std::string portListLine(const platform::PortInfo& port, std::size_t nameWidth) {
  std::string line = port.name;
  std::vector<std::string> fields;
  if (!port.description.empty()) fields.push_back(oneLine(port.description));
  if (port.isUsb()) fields.push_back("usb " + port.vendorId + ":" + port.productId);
  if (!port.serialNumber.empty()) fields.push_back("serial " + oneLine(port.serialNumber));
  if (const std::string loc = locationArgument(port); !loc.empty()) fields.push_back(oneLine(loc));
  for (const std::string& name : port.byId) fields.push_back("by-id " + name);
  for (const std::string& name : port.byPath) fields.push_back("by-path " + name);
  if (!port.hardwareId.empty()) fields.push_back("hwid " + oneLine(port.hardwareId));
  if (!port.instanceId.empty()) fields.push_back("instance " + oneLine(port.instanceId));
  if (port.console) fields.emplace_back("console");
  // A port of which nothing else is known is returned before the padding, so its line has no
  // trailing blanks.
  if (fields.empty()) return line;
  // With nameWidth 12, "COM3" gets 8 spaces here and the first field's own two after them. A name
  // longer than the width is kept whole.
  if (line.size() < nameWidth) line.append(nameWidth - line.size(), ' ');
  for (const std::string& field : fields) line.append("  ").append(field);
  return line;
}

std::string portListText(const std::vector<platform::PortInfo>& ports) {
  std::size_t width = 0;
  for (const platform::PortInfo& port : ports) width = std::max(width, port.name.size());
  std::string text;
  for (const platform::PortInfo& port : ports) text += portListLine(port, width) + "\n";
  return text;
}

std::string portListJson(const std::vector<platform::PortInfo>& ports) {
  auto orNull = [](const std::string& text) {
    return text.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(text);
  };
  // Made an array explicitly: a default JSON value is null, and a list without ports has to print
  // as [].
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const platform::PortInfo& port : ports) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["name"] = port.name;
    entry["description"] = orNull(port.description);
    entry["manufacturer"] = orNull(port.manufacturer);
    entry["product"] = orNull(port.product);
    entry["vid"] = orNull(port.vendorId);
    entry["pid"] = orNull(port.productId);
    entry["serial"] = orNull(port.serialNumber);
    entry["location"] = orNull(port.location);
    entry["by_id"] = port.byId;
    entry["by_path"] = port.byPath;
    entry["hardware_id"] = orNull(port.hardwareId);
    entry["instance_id"] = orNull(port.instanceId);
    entry["console"] = port.console;
    list.push_back(std::move(entry));
  }
  // A device's strings need not be UTF-8: replace what is not, never throw.
  return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}
