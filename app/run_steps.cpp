#include "app/run_steps.h"

#include "load/image.h"

std::string imageNotApproved(platform::Platform& os, const std::string& bytes,
                             const std::optional<std::string>& expected) {
  if (!expected) return {};
  return unapprovedImage(sha256Hex(os, bytes), *expected);
}

int waitForKey(platform::Platform& os, ui::Output& output, int exitCode, const std::string& message,
               bool noWait) {
  output.line(message);
  if (noWait) return exitCode;
  if (os.finalWait(message) == platform::KeyWait::Interrupted) {
    output.line("Interrupted while waiting for a key");
    return 128 + os.interruptRequest();
  }
  return exitCode;
}

bool openReport(platform::Platform& os, ui::Output& output, const Options& options,
                Report& report) {
  if (options.reportPath.empty()) return true;
  report.setTags(options.tags);
  std::string error;
  if (report.open(os, options.reportPath, error)) return true;
  output.errorLine("baseloader: cannot open the report file \"" + options.reportPath +
                   "\": " + error + "; nothing was sent.");
  return false;
}
