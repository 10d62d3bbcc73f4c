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
  std::string error;
  if (!options.signKeyPath.empty()) {
    if (options.reportPath.empty()) {
      output.errorLine(
          "baseloader: --sign-key signs the records of --report FILE, and none is "
          "given; nothing was sent.");
      return false;
    }
    auto key = readSigningKey(options.signKeyPath, error);
    if (!key) {
      output.errorLine("baseloader: cannot sign with the key \"" + options.signKeyPath +
                       "\": " + error + "; nothing was sent.");
      return false;
    }
    report.setSigningKey(std::move(key));
  }
  if (options.reportPath.empty()) return true;
  report.setTags(options.tags);
  if (report.open(os, options.reportPath, error)) return true;
  output.errorLine("baseloader: cannot open the report file \"" + options.reportPath +
                   "\": " + error + "; nothing was sent.");
  return false;
}
