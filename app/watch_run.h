// baseloader --watch / --station FILE: the station's command line (its
// slots, its file merged in), its inputs read once, its console (line form
// or board), its signals and operator, then the summary.
#pragma once

#include <string>
#include <vector>

#include "app/command_line.h"
#include "platform/platform.h"
#include "ui/output.h"

struct SlotArgument {
  std::string name;
  std::string port;
  std::string product;  // the station file's product it names; empty: none
};

// The slots of a station as written (NAME=PORT or PORT), each checked: a
// name of 1 to 32 of A-Z a-z 0-9 _ . -, a port no slot may have (auto, a
// malformed usb: or loc:), 1 to 64 slots, no name or port twice. False,
// with the reason, for a bad one.
bool parseSlots(const platform::Platform& os, const std::vector<std::string>& texts,
                std::vector<SlotArgument>& slots, std::string& error);

// The same checks on slots from anywhere (the station file's and the command line's).
bool checkSlots(const platform::Platform& os, const std::vector<SlotArgument>& slots,
                std::string& error);

int runWatch(platform::Platform& os, ui::Output& output, const Options& given);
