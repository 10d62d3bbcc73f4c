// One port's load, as the program runs it, for a station's own software:
//
//   baseloader::Image image = baseloader::assembleImage();
//   baseloader::CancelToken cancel;  // cancel() from any thread
//   baseloader::LoadResult r = baseloader::loadPort("/dev/ttyUSB0", image.bytes, {}, &observer,
//   &cancel);
//   // r.result ("loaded", "refused", ...), r.exitCode, r.reason, baseloader::recordLine(r)
//
// Link baseloader::baseloader (CMake) or `pkg-config --libs baseloader`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace baseloader {

// What a load tells its observer, in the order it happens.
struct LoadEvent {
  enum class Kind {
    Started,        // `device` is about to be probed and opened
    BlockCount,     // `blocks` in the image
    BlockStarted,   // `block` (from 0) goes out
    Retry,          // a try of `block` got no valid reply; another follows
    BlockAccepted,  // the device took `block`
    Finished,       // the load ended; the result is returned
  };
  Kind kind = Kind::Started;
  int block = -1;
  int blocks = 0;
  std::string device;
};

// Told every event on the load's own thread; it should return quickly.
class LoadObserver {
 public:
  enum class Reply { Continue, Stop };
  virtual ~LoadObserver() = default;
  // Stop ends the load as a cancel would.
  virtual Reply onEvent(const LoadEvent& event) = 0;
};

// A load's request to stop, from any thread: the load ends at once the
// read or pause it is in.
class CancelToken {
 public:
  CancelToken();
  ~CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;
  void cancel();
  bool cancelled() const;

  struct State;
  State& state() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

struct LoadOptions {
  bool fast = false;  // --fast: no pause between blocks
};

// How a load ended, with what its record keeps.
struct LoadResult {
  std::string result;  // loaded, refused, transfer-failed, port-error, image-problem, interrupted
  int exitCode = 0;    // the program's exit code for it
  std::string port;    // as given
  std::string device;  // opened, or tried
  int ack = -1;        // the device's acknowledgement; -1: none
  int blocks = 0;
  int stoppedBlock = -1;
  int blocksAccepted = 0;
  int requestsSent = 0;
  int retries = 0;
  std::string reason;  // the reason line, when there is one
  bool fast = false;
  int imageBytes = 0;
  std::string imageSha256;
  std::int64_t startMs = 0;  // UTC, ms since 1970
  std::int64_t endMs = 0;
  bool loaded() const { return result == "loaded"; }
};

// Runs the port's whole sequence (resolve, probe, open, the blocks, close)
// on the calling thread. A port that names nothing or fails is a result,
// not an exception; an empty image is an image-problem result.
LoadResult loadPort(const std::string& port, const std::string& image,
                    const LoadOptions& options = {}, LoadObserver* observer = nullptr,
                    CancelToken* cancel = nullptr);

// The result's line in a load record (--report), without its line feed.
std::string recordLine(const LoadResult& result);

}  // namespace baseloader
