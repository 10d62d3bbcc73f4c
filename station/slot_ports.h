// A slot's port, in any form a single port takes, as the presence watch
// checks it: a path or COM name as it is, a usb: or loc: port by the port
// list (its unit: the one port that matches, or while several match, the
// one it had).
#pragma once

#include <string>

#include "platform/platform.h"
#include "platform/presence.h"

namespace station {

// False, with the reason, for a port no slot may have: auto (a station opens
// only what it names), or a malformed usb: or loc: form. `os` must outlive
// the probe of a usb: or loc: port.
bool watchedPortFor(platform::Platform& os, const std::string& argument, platform::WatchedPort& out,
                    std::string& error);

}  // namespace station
