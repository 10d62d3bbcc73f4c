// Loads an image into the port given, through the installed library alone:
// prints every event, then the result and its record line.
//   consumer PORT HEADER_BYTES [stop]: with stop, the observer asks to stop
//   once the first block is in
#include <baseloader/baseloader.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class Printer final : public baseloader::LoadObserver {
 public:
  explicit Printer(bool stop) : stop_(stop) {}
  Reply onEvent(const baseloader::LoadEvent& e) override {
    static const char* const names[] = {"started", "blocks",   "block",
                                        "retry",   "accepted", "finished"};
    std::printf("event %s %d %d %s\n", names[static_cast<int>(e.kind)], e.block, e.blocks,
                e.device.c_str());
    return stop_ && e.kind == baseloader::LoadEvent::Kind::BlockAccepted ? Reply::Stop
                                                                         : Reply::Continue;
  }

 private:
  bool stop_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string header(static_cast<std::size_t>(std::atoi(argv[2])), '\x5a');
  const std::string image = baseloader::mergeParts(header, "footer");
  Printer printer(argc > 3 && std::string(argv[3]) == "stop");
  baseloader::CancelToken cancel;
  const baseloader::LoadResult r =
      baseloader::loadPort(argv[1], image, baseloader::LoadOptions{true}, &printer, &cancel);
  std::printf("result %s exit %d accepted %d of %d\n", r.result.c_str(), r.exitCode,
              r.blocksAccepted, r.blocks);
  std::printf("%s\n", baseloader::recordLine(r).c_str());
  try {
    baseloader::resolvePort("usb:zz");
  } catch (const baseloader::Error& e) {
    std::printf("usage error %d: %s\n", e.exitCode(), e.what());
  }
  std::printf("version %s\n", baseloader::version().c_str());
  return r.exitCode;
}
