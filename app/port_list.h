// --list in its two forms.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

// One line a port: the name first (padded to `nameWidth`), then what is known
// of it, each field two spaces from the next.
std::string portListLine(const platform::PortInfo& port, std::size_t nameWidth);
std::string portListText(const std::vector<platform::PortInfo>& ports);
// A JSON array of the same, one object per port, every member always there.
std::string portListJson(const std::vector<platform::PortInfo>& ports);
