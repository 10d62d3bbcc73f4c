#include "app/preflight.h"

#include <algorithm>

#include "app/multi_run.h"
#include "app/run_steps.h"
#include "load/image.h"
#include "ports/kernel_names.h"
#include "ports/key.h"
#include "ports/resolve.h"
#include "record/report.h"

namespace {

// One port as the check sees it: the device it names now, or why none.
struct Target {
  std::string label;
  std::string device;
  std::string unresolved;  // why it names no device (a usb: port that matches none, COM0)
};

// A problem's line: the sentence names the device; the label goes in front
// unless the sentence begins with it already.
std::string problemLine(const std::string& label, const std::string& problem) {
  // rfind with start 0 can match only at the beginning, so this is a prefix test that does not
  // search the rest of the sentence.
  return problem.rfind(label, 0) == 0 ? problem : label + ": " + problem;
}

std::vector<Target> resolveTargets(platform::Platform& os,
                                   const std::vector<PreflightPort>& ports) {
  std::vector<std::string> given;
  given.reserve(ports.size());
  for (const PreflightPort& port : ports) given.push_back(port.given);
  // One look at the port list for all of them, as a run takes.
  const std::vector<ports::Resolved> resolved = ports::resolveAll(os, given);
  std::vector<Target> targets;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    Target target{ports[i].label, {}, resolved[i].unresolved};
    if (target.unresolved.empty()) {
      // //./COM21 opens COM21: looked up as the device list names it.
      target.device = ports::listedDeviceName(os, resolved[i].port);
      if (target.device.empty())
        target.unresolved =
            "COM" + std::to_string(resolved[i].port.number) + " names no serial port here.";
    }
    targets.push_back(std::move(target));
  }
  return targets;
}

}  // namespace

bool buildImages(platform::Platform& os, ui::Output& output,
                 const std::vector<ImageToBuild>& images, std::vector<ImageResult>& built) {
  bool usable = true;
  built.clear();
  for (const ImageToBuild& wanted : images) {
    const std::string said =
        wanted.product.empty() ? std::string() : "product " + wanted.product + ": ";
    ImageResult image =
        wanted.folder.empty() ? assembleImage(os) : assembleImageIn(os, wanted.folder);
    for (const std::string& warning : image.warnings) output.errorLine(said + warning);
    if (image.ok) {
      if (const std::string wrong = imageNotApproved(os, image.bytes, wanted.expected);
          !wrong.empty()) {
        image.ok = false;
        image.error = wrong;
      }
    }
    if (image.ok) {
      output.line(said + std::to_string(image.size) + " bytes");
    } else {
      output.errorLine(said + image.error);
      usable = false;
    }
    built.push_back(std::move(image));
  }
  return usable;
}

int runPreflight(platform::Platform& os, ui::Output& output, const PreflightRequest& request) {
  int code = kExitLoaded;
  for (const auto& [what, path] : request.files) {
    if (path == "-") continue;
    std::string error;
    if (checkAppendTarget(os, path, error)) continue;
    output.errorLine(std::string("baseloader: cannot open the ")
                         .append(what)
                         .append(" file \"")
                         .append(path)
                         .append("\": ")
                         .append(error));
    code = kExitCannotCreate;
  }

  // As a run has it: the images are assembled (and r640_ext.mgr written) first.
  std::vector<ImageResult> built;
  if (!buildImages(os, output,
                   request.images.empty() ? std::vector<ImageToBuild>{{}} : request.images, built))
    code = std::max(code, kExitImageProblem);

  std::vector<ports::NamedPort> named;
  named.reserve(request.ports.size());
  for (const PreflightPort& port : request.ports) named.push_back({port.label, port.given});
  for (const std::string& warning : ports::reusedNameWarnings(os, named)) output.errorLine(warning);

  const std::vector<Target> targets = resolveTargets(os, request.ports);
  std::vector<std::string> devices;
  for (const Target& target : targets)
    if (target.unresolved.empty()) devices.push_back(target.device);
  const std::vector<platform::PortCheck> checks = os.checkDevices(devices);

  std::size_t ready = 0;
  std::size_t next = 0;
  for (const Target& target : targets) {
    if (!target.unresolved.empty()) {
      output.line(problemLine(target.label, target.unresolved));
      continue;
    }
    const platform::PortCheck& check = checks.at(next++);
    for (const std::string& problem : check.problems)
      output.line(problemLine(target.label, problem));
    if (!check.ready()) continue;
    ++ready;
    const std::string what =
        check.accessKnown ? " is present, this user may open it, and no other program holds it"
                          : " is present (whether it is free shows only when it is opened)";
    const std::string shown =
        target.device.rfind(R"(\\.\)", 0) == 0 ? target.device.substr(4) : target.device;
    output.line(std::string(target.label).append(": ready: ").append(shown).append(what));
  }
  if (targets.size() > 1)
    output.line(std::to_string(targets.size()) + " ports: " + std::to_string(ready) + " ready, " +
                std::to_string(targets.size() - ready) + " not ready");
  if (ready < targets.size()) code = std::max(code, kExitPortError);
  return code;
}

int runCheck(platform::Platform& os, ui::Output& output, const Options& given) {
  Options options = given;
  const std::vector<std::string> unresolved = resolvePorts(os, options);
  std::string error;
  if (!checkPorts(os, options, error, unresolved)) {
    printUsageError(output, error);
    return kExitUsage;
  }
  PreflightRequest request;
  if (given.portTexts.empty()) request.ports.push_back({"COM1", "1"});
  for (std::size_t i = 0; i < given.portTexts.size(); ++i) {
    if (!given.portNotes[i].empty())
      output.errorLine(given.portTexts.size() > 1 ? given.portTexts[i] + ": " + given.portNotes[i]
                                                  : given.portNotes[i]);
    request.ports.push_back({given.portTexts[i], given.portTexts[i]});
  }
  if (!given.reportPath.empty()) request.files.emplace_back("report", given.reportPath);
  request.images.push_back({{}, {}, given.expectSha256});
  return runPreflight(os, output, request);
}
