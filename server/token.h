// The bearer token that commands (and, off loopback, every request) need.
#pragma once

#include <string>

namespace server {

// --token-file FILE: its first line (a carriage return before its line feed
// dropped). False, with the reason, when it cannot be read, is empty, or
// (POSIX) anyone but its owner may read or write it.
bool readTokenFile(const std::string& path, std::string& token, std::string& error);

// A new random token in a new file that only its owner may read, in the
// runtime folder ($XDG_RUNTIME_DIR, else the temporary folder); `path` is
// where. False, with the reason, when no such file can be made.
bool makeTokenFile(const std::string& stationRun, std::string& path, std::string& token,
                   std::string& error);

// Whether `given` is `token`, in a time that does not tell how much of it matched.
bool sameToken(const std::string& given, const std::string& token);

}  // namespace server
