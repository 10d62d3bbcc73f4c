// Interrupt requests (Ctrl-C, termination) and the system's crypto.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace platform {

class Interrupts {
 public:
  virtual ~Interrupts() = default;

  // From now on, Ctrl-C and termination requests are recorded instead of
  // ending the process, and they cut short a read, a pause or the key wait.
  virtual void catchInterrupts() = 0;
  // The signal number of a pending interrupt request (SIGINT, SIGTERM), or 0.
  virtual int interruptRequest() const = 0;
  // Forgets the pending request, so that the next one is seen on its own: a
  // station's first Ctrl-C only stops new loads, and the loads in progress
  // must not have their reads cut short by it.
  virtual void clearInterruptRequest() {}
};

class Crypto {
 public:
  virtual ~Crypto() = default;

  using Digest = std::array<std::uint8_t, 32>;
  // SHA-256 from the system's own crypto library; false when it is not available.
  virtual bool sha256(const std::uint8_t* data, std::size_t size, Digest& digest) = 0;
};

}  // namespace platform
