#include "app/driver.h"

#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/multi_run.h"
#include "app/port_list.h"
#include "app/preflight.h"
#include "app/run_steps.h"
#include "app/watch_run.h"
#include "load/image.h"
#include "load/port_runner.h"
#include "protocol/version.h"
#include "record/report.h"
#include "ui/line_form.h"

namespace {

// Said after the lines of the port's outcome, so a station can tell
// "loaded" from "loaded, but not on record".
void sayIfNotRecorded(ui::TextForm& form, const RecordSink& record) {
  if (!record.lostRecord().empty()) form.diagnostic(record.lostRecord());
}

int singlePort(platform::Platform& os, ui::Output& output, Options& options) {
  Report report;
  if (!openReport(os, output, options, report)) return kExitCannotCreate;
  const std::string given = options.portTexts.empty() ? std::string("1") : options.portTexts[0];
  // A usb: or auto port names a device only once it is looked up.
  const bool selected =
      !options.portSelectors.empty() && options.portSelectors[0].kind != PortSelector::Kind::None;
  RecordSink record(&report, given, selected ? std::string() : load::deviceName(os, options.port),
                    options.fast);
  ui::ConsoleForm form(output, options.trace);

  if (!options.portNote.empty()) form.diagnostic(options.portNote);
  os.catchInterrupts();
  const ImageResult image = assembleImage(os);
  for (const std::string& warning : image.warnings) form.diagnostic(warning);
  if (!image.ok) {
    form.diagnostic(image.error);
    record.imageProblem(image.error);
    sayIfNotRecorded(form, record);
    return waitForKey(os, output, kExitImageProblem, "Done... Press any key", options.noWait);
  }
  if (const std::string wrong = imageNotApproved(os, image.bytes, options.expectSha256);
      !wrong.empty()) {
    form.diagnostic(wrong);
    record.approval(false);
    record.imageProblem(wrong);
    sayIfNotRecorded(form, record);
    return waitForKey(os, output, kExitImageProblem, "Done... Press any key", options.noWait);
  }
  record.image(image.bytes, approvedFlag(options.expectSha256));
  output.line(std::to_string(image.size) + " bytes");

  const std::vector<std::string> unresolved = resolvePorts(os, options);
  const load::PortRequest request{options.port, given,
                                  unresolved.empty() ? std::string() : unresolved[0]};
  const load::CancelToken cancel(os);
  load::ObserverList observers{&form, &record};
  // The image is read back for the load once the port is open, as it always was.
  const load::PortResult result = load::runPort(
      os, request, [&os] { return readImageForLoad(os); }, load::RunOptions{options.fast},
      observers, cancel);
  sayIfNotRecorded(form, record);
  const int code = exitCodeWithRecord(record, result.exitCode);
  switch (result.outcome) {
    case protocol::Outcome::PortError:
      // Its text ends in a line feed of its own, so an empty line follows it.
      return waitForKey(os, output, code, ui::portErrorMessage(result) + "\n", options.noWait);
    case protocol::Outcome::Interrupted:
      return code;
    default:
      return waitForKey(os, output, code, "Done... Press any key", options.noWait);
  }
}

}  // namespace

int runLoader(platform::Platform& os, int argc, char** argv) {
  ui::StandardOutput output(&os);
  return runLoader(os, output, argc, argv);
}

int runLoader(platform::Platform& os, ui::Output& output, int argc, char** argv) {
  Options options;
  std::string error;
  if (!parseCommandLine(argc, argv, options, error)) {
    printUsageError(output, error);
    return kExitUsage;
  }
  if (options.help) {
    output.out(usageText());
    return kExitLoaded;
  }
  if (options.version) {
    output.line(std::string("baseloader ") + protocol::toolVersion());
    return kExitLoaded;
  }
  if (options.list) {
    const std::vector<platform::PortInfo> ports = os.listPorts();
    if (options.json) {
      output.out(portListJson(ports));
      return kExitLoaded;
    }
    // Standard output stays empty for scripts; the person at the console is told why.
    if (ports.empty()) output.errorLine("No serial ports found.");
    output.out(portListText(ports));
    return kExitLoaded;
  }
  if (options.watch) return runWatch(os, output, options);
  if (options.check) return runCheck(os, output, options);
  if (options.ports.size() > 1) return runSeveralPorts(os, output, options);
  return singlePort(os, output, options);
}
