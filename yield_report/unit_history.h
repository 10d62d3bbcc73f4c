// baseloader-report --unit SERIAL: one unit's history across the record
// files, every load of it in the order of their start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace yield {

struct UnitLoad {
  std::string start, end, host, stationRun, slot, port, product, imageSha256, result, reason;
  bool reload = false;
  std::string file;
  std::uint64_t line = 0;
};

// The loads whose record's unit_serial is `serial`, from one line of a
// record file; false for any other line (a record of another unit, no record).
bool unitLoadOf(const std::string& line, const std::string& serial, UnitLoad& load);

// Reads every file; `out` gets one line per load of the unit, oldest first.
// 0 when the unit has a load on record, 1 when it has none, 66 when a file
// cannot be read (error says which).
int runUnitHistory(const std::vector<std::string>& files, const std::string& serial,
                   std::string& out, std::string& error);

}  // namespace yield
