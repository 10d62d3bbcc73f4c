// The serials that records show loaded (--unique-serial): from the record
// files named at the start, plain or gzip, and from the station's own new
// records as they are written.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace record {

// Where and when a serial was loaded, as its record says.
struct LoadedSerial {
  std::string time;  // the record's end, ISO
  std::string host;
  std::string slot;
};

using LoadedSerials = std::map<std::string, LoadedSerial>;

// Adds every serial that a record of FILE shows with the result loaded (the
// last such record of each); lines that are no records are passed over.
// False, with the reason, when a file cannot be read.
bool readLoadedSerials(const std::string& path, LoadedSerials& loaded, std::string& error);

}  // namespace record
