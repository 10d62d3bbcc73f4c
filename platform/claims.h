// A station's claim on each of its ports for its whole run, apart from the
// device lock that each load takes: a second station that names the same
// port is refused at its start, and no claim keeps another slot's unit from
// loading when the kernel hands its device name out again.
#pragma once

#include <memory>
#include <string>

namespace platform {

// Held while it lives; its end releases the claim.
class PortClaim {
 public:
  virtual ~PortClaim() = default;
};

struct ClaimResult {
  // Null when refused, and when no claim can be made here (no lock folder,
  // no permission): the station goes on without, as a load without its lock.
  std::unique_ptr<PortClaim> claim;
  bool refused = false;
  std::string holder;  // of a refusal, "pid 1234" when known
};

class PortClaims {
 public:
  virtual ~PortClaims() = default;
  // Claims the port whose same-port key (ports::portKey) is `key`.
  virtual ClaimResult claimPort(const std::string& key) {
    static_cast<void>(key);
    return {};
  }
};

}  // namespace platform
