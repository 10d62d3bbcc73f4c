// One block request against a device that never answers, on simulated time:
// how long the loader goes on before it gives up, and what that costs for real.
#include <chrono>
#include <cstdio>
#include <string>

#include "load/loader_link.h"
#include "platform/simulated/simulated_platform.h"
#include "protocol/frame.h"
#include "ui/line_form.h"
#include "ui/output.h"

// Sends one block through the link to a simulated device that returns an empty reply, then prints
// how long the attempt took on the simulated clock and on the real one. The platform holds the
// simulated time and the event counts, the device keeps the requests it got, and the form writes
// progress into a string whose final line is reported.
int main() {
  platform::SimulatedPlatform os;
  platform::BlockDevice silent([](const platform::BlockDevice::Request&) {
    return platform::BlockDevice::Reply{};  // no pieces: no answer
  });
  os.attach(&silent);

  std::string console, errors;
  ui::CapturedOutput output(console, errors);
  ui::ConsoleForm form(output, false);
  const auto start = std::chrono::steady_clock::now();
  LoaderLink link(os, PortId{1, ""}, 57600);
  link.setObserver(form);
  std::uint8_t payload[frame::kBlockPayloadSize] = {frame::kBlockMarker};
  const std::int32_t code =
      link.transact(frame::kBlockCommand, "Loading base", payload, LoaderLink::kBlockReplyDelayMs);
  const double realMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  // Keeps the text after the last carriage return, trailing newlines dropped: "a\rbc\n" gives end
  // 3 and from 1, so "bc". Without a carriage return, end - npos wraps to end + 1, the full
  // length.
  const auto end = console.find_last_not_of('\n');
  const auto from = console.find_last_of('\r', end);
  const std::string line = console.substr(from == std::string::npos ? 0 : from + 1,
                                          end == std::string::npos ? 0 : end - from);
  std::printf("simulated_s=%.3f real_ms=%.1f requests=%zu reads=%zu pauses=%zu code=%d line=%s\n",
              static_cast<double>(os.nowUs()) / 1e6, realMs, silent.requests.size(),
              os.countEvents(platform::SimulatedPlatform::Event::Read),
              os.countEvents(platform::SimulatedPlatform::Event::Sleep), static_cast<int>(code),
              line.c_str());
  return 0;
}
