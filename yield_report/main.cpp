// baseloader-report FILE...: the yield of the loads that the load records
// tell of, as text, JSON or a page.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/usage.h"
#include "yield_report/input.h"
#include "yield_report/native.h"
#include "yield_report/render.h"
#include "yield_report/tally.h"
#include "yield_report/unit_history.h"
#include "yield_report/verify.h"

#ifndef BASELOADER_VERSION
// Taken when the build defines no version; --version prints it, and the JSON and the page are
// given it.
#define BASELOADER_VERSION "0"
#endif

namespace {

// The numbers follow sysexits.h, clear of the 0 and 1 with which --verify gives its verdict.
constexpr int kExitUsage = 64;
constexpr int kExitNoInput = 66;
constexpr int kExitCannotWrite = 73;
constexpr int kExitOutputError = 74;

const char* const kUsage =
    "usage: baseloader-report [options] FILE...\n"
    "Reads load records (baseloader --report; '-' is standard input, gzip read as is)\n"
    "and reports the yield per host, slot and image, the failures and the slots to\n"
    "look at.\n"
    "  --since TIME        records that start at TIME or later (ISO 8601 or a date)\n"
    "  --until TIME        records that start before TIME (a date: to its end)\n"
    "  --host NAME         only this host (repeatable: any of them)\n"
    "  --port PORT         only this port, as given to the loader (repeatable)\n"
    "  --slot SLOT         only this slot, or port where a record names none (repeatable)\n"
    "  --image PREFIX      only images whose SHA-256 starts so (repeatable)\n"
    "  --tag KEY=VALUE     only records with this tag (repeatable: all of them)\n"
    "  --by KEY            also the figures per value of tag KEY, or per product\n"
    "                      (repeatable: a table and a chart for each)\n"
    "  --json              the report as one JSON document\n"
    "  --html FILE         also write the report as a page with charts to FILE\n"
    "  --verify            check each file's record chain instead: exit 0 when whole,\n"
    "                      1 with one line per break\n"
    "  --head HASH         with --verify: the file's last records must reach HASH, a\n"
    "                      head kept elsewhere (the station's totals line)\n"
    "  --unit SERIAL       that unit's history instead: every load of it (time,\n"
    "                      result, host, station, slot, product, image)\n"
    "  --key FILE          with --verify: the records' signatures must hold for this\n"
    "                      ECDSA P-256 public key (PEM)\n"
    "  -h, --help          this text\n"
    "  --version           the version\n";

// Messages go to standard error, so that standard output carries the report alone and --json can
// be piped on. readRecordFiles gets this function too, for the lines left out.
void say(const std::string& text) {
  std::fprintf(stderr, "baseloader-report: %s\n", yield::visible(text).c_str());
}

int usageError(const std::string& problem) {
  usage::printError("baseloader-report", problem);
  return kExitUsage;
}

bool writeAll(std::FILE* file, const std::string& text) {
  // The flush belongs to the check: fwrite may only have filled the buffer, and a full disk shows
  // when the buffer is written out.
  return std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
}

// The page goes to a temporary file beside FILE and is renamed over it, so
// that FILE is never half a page. A FILE that exists and is not a regular
// file (/dev/stdout, a pipe) is written as it is: a rename would put a plain
// file in the device's place.
bool writePage(const std::string& path, const std::string& page, std::string& error) {
  std::error_code statusError;
  const auto status = std::filesystem::status(yield::pathOf(path), statusError);
  // A FILE that does not exist yet is not in place: it goes the way of the temporary file.
  const bool inPlace =
      !statusError && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status);
  // page.html is written as page.html.tmp in the same directory, since a rename cannot cross file
  // systems.
  const std::string temporary = inPlace ? path : path + ".tmp";
  std::FILE* file = yield::openFile(temporary, "wb");
  if (file == nullptr) {
    error = std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(page.data(), 1, page.size(), file) == page.size();
  // Kept before fclose, which may set errno anew and hide why the write failed.
  const int savedErrno = errno;
  // fclose writes out the last buffered bytes, so its failure is a failed write as much as a short
  // fwrite.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    error = std::strerror(written ? errno : savedErrno);
    std::error_code ignored;
    // Only the temporary file is removed; in place, the name is the device's or the pipe's own.
    if (!inPlace) std::filesystem::remove(yield::pathOf(temporary), ignored);
    return false;
  }
  if (inPlace) return true;
  std::error_code ec;
  std::filesystem::rename(yield::pathOf(temporary), yield::pathOf(path), ec);
  if (ec) {
    error = ec.message();
    // The message is already taken, so ec can be used again. FILE itself is still what it was
    // before.
    std::filesystem::remove(yield::pathOf(temporary), ec);
    return false;
  }
  return true;
}

// The input that `output` (or the temporary file beside it) is, by any
// spelling or link; empty when it is none of them.
std::string inputAt(const std::string& output, const std::vector<std::string>& files) {
  // The temporary name counts as well, because writePage opens it for writing and so empties it:
  // with --html day.html, an input day.html.tmp would be lost.
  for (const std::string& target : {output, output + ".tmp"}) {
    std::error_code ec;
    if (!std::filesystem::exists(yield::pathOf(target), ec)) continue;
    for (const std::string& file : files) {
#ifdef _WIN32
      if (file == "-") continue;  // standard input has no name to compare
      const std::string& path = file;
#else
      // Where /dev/stdin leads to the redirected file, as on Linux, "- < page.html" with --html
      // page.html is found too.
      const std::string path = file == "-" ? std::string("/dev/stdin") : file;
#endif
      if (std::filesystem::equivalent(yield::pathOf(target), yield::pathOf(path), ec) && !ec)
        return file;
    }
  }
  return {};
}

bool parseTimeOption(const std::string& value, bool until, std::int64_t& ms) {
  bool dateOnly = false;
  if (!yield::parseIsoTime(value, ms, &dateOnly)) return false;
  // --until 2024-03-05 becomes the start of 2024-03-06, and records before that are taken; a value
  // with a time of day stays as given.
  if (until && dateOnly) ms += 86400000;  // the whole of that day
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // From here on every argument is UTF-8, as typed, on Windows too.
  std::vector<std::string> arguments = yield::utf8Arguments(argc, argv);
  // These pointers lead into the strings of `arguments`, which must stay unchanged for as long as
  // argv is used.
  std::vector<char*> utf8;
  utf8.reserve(arguments.size() + 1);
  for (std::string& a : arguments) utf8.push_back(a.data());
  // argv ends in a null pointer by the rules of main, and argc does not count it.
  utf8.push_back(nullptr);
  argc = static_cast<int>(arguments.size());
  argv = utf8.data();

  yield::Filters filters;
  std::vector<std::string> files;
  bool json = false;
  std::string htmlPath;
  bool verify = false;
  std::string head;
  std::string keyPath;
  std::string unitSerial;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // File names come through here: "-", whatever does not start with "--", and everything after a
    // bare "--". Of the single-dash words only -h is known; "-x" is refused unless "--" came
    // before it.
    if (optionsEnded || arg == "-" || arg.rfind("--", 0) != 0) {
      if (!optionsEnded && arg.size() > 1 && arg[0] == '-' && arg != "-") {
        if (arg == "-h") {
          std::fputs(kUsage, stdout);
          return 0;
        }
        return usageError(usage::unknownOption(argv[i]));
      }
      files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    usage::Option option = usage::splitOption(arg);
    arg = option.name;
    // A reference, so that the value which takeValue puts into the option is seen by the branches
    // below.
    std::string& value = option.value;
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("baseloader-report %s\n", BASELOADER_VERSION);
      return 0;
    }
    if (arg == "--json" || arg == "--verify") {
      if (option.hasValue) return usageError(usage::takesNoValue(arg));
      (arg == "--json" ? json : verify) = true;
      continue;
    }
    // Checked before a value is taken, so that an unknown option is called unknown and not short
    // of a value. The last branch below takes whatever is left to be --html: a name added here
    // needs a branch of its own, or its value would become the page's path.
    static const char* const kValued[] = {"--since", "--until", "--host", "--port",
                                          "--slot",  "--image", "--tag",  "--html",
                                          "--by",    "--head",  "--key",  "--unit"};
    if (std::find_if(std::begin(kValued), std::end(kValued),
                     [&](const char* o) { return arg == o; }) == std::end(kValued))
      return usageError(usage::unknownOption(argv[i]));
    std::string missing;
    if (!usage::takeValue(option, argc, argv, i, missing)) return usageError(missing);
    if (arg == "--since" || arg == "--until") {
      const bool until = arg == "--until";
      std::int64_t ms = 0;
      if (!parseTimeOption(value, until, ms))
        return usageError(arg + " " + value.append(": not a date or ISO 8601 time"));
      (until ? filters.hasUntil : filters.hasSince) = true;
      (until ? filters.untilMs : filters.sinceMs) = ms;
    } else if (arg == "--unit") {
      if (value.empty()) return usageError("--unit needs a serial");
      unitSerial = value;
    } else if (arg == "--head" || arg == "--key") {
      (arg == "--head" ? head : keyPath) = value;
    } else if (arg == "--host") {
      filters.hosts.push_back(value);
    } else if (arg == "--port") {
      filters.ports.push_back(value);
    } else if (arg == "--slot") {
      filters.slots.push_back(value);
    } else if (arg == "--image") {
      // An empty prefix would start every hash, so it is refused like one that is not hex. Either
      // case of letter is accepted.
      if (value.empty() || value.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return usageError("--image " + value + ": not a hex SHA-256 prefix");
      filters.images.push_back(value);
    } else if (arg == "--tag") {
      // Split at the first '=': "line=A=B" is the key line with the value A=B. The key may not be
      // empty, the value may.
      const std::size_t at = value.find('=');
      if (at == std::string::npos || at == 0)
        return usageError("--tag " + value + ": not KEY=VALUE");
      filters.tags.emplace_back(value.substr(0, at), value.substr(at + 1));
    } else if (arg == "--by") {
      if (value.empty()) return usageError("--by needs a tag key, or product");
      // A key given twice counts once, at its first place; otherwise its figures would come twice.
      if (std::find(filters.by.begin(), filters.by.end(), value) == filters.by.end())
        filters.by.push_back(value);
    } else {
      if (value.empty()) return usageError("--html needs a file");
      htmlPath = value;
    }
  }
  if (files.empty()) return usageError("no record file given ('-' reads standard input)");

  // Windows would open these as devices: the page down a serial line, an
  // input read from one that never ends.
  if (const std::string device = yield::deviceRefusal(htmlPath);
      !htmlPath.empty() && !device.empty()) {
    say("--html " + htmlPath + ": " + device);
    return kExitCannotWrite;
  }
  // Done before the ways part, so that --unit and --verify refuse such a name just as the report
  // does.
  for (const std::string& file : files)
    if (const std::string device = yield::deviceRefusal(file); !device.empty()) {
      say(std::string(file).append(": cannot be read: ").append(device));
      return kExitNoInput;
    }
  if (!verify && (!head.empty() || !keyPath.empty()))
    return usageError(std::string(head.empty() ? "--key" : "--head") + " goes with --verify");
  if (!unitSerial.empty() && verify) return usageError("--unit and --verify go apart");
  if (!unitSerial.empty()) {
    std::string out;
    std::string historyError;
    const int code = yield::runUnitHistory(files, unitSerial, out, historyError);
    // Unlike the check of the chains below, a history that failed prints nothing to standard
    // output.
    if (!historyError.empty()) {
      say(historyError);
      return code;
    }
    if (!writeAll(stdout, out)) {
      say(std::string("standard output: ") + std::strerror(errno));
      return kExitOutputError;
    }
    return code;
  }
  if (verify) {
    std::string out;
    std::string verifyError;
    const int code = yield::runVerify(files, head, keyPath, out, verifyError);
    // The error does not stop the output: what the check put into `out` is still printed, and the
    // exit code is the check's own.
    if (!verifyError.empty()) say(verifyError);
    if (!writeAll(stdout, out)) {
      say(std::string("standard output: ") + std::strerror(errno));
      return kExitOutputError;
    }
    return code;
  }
  // Asked before any input is read, so a mistaken --html ends the run with the input untouched.
  if (!htmlPath.empty()) {
    const std::string input = inputAt(htmlPath, files);
    if (!input.empty()) {
      say("--html " + htmlPath + ": is the input " + input + "; the page would replace it");
      return kExitUsage;
    }
  }

  yield::Tally tally;
  yield::LineCounts counts;
  std::string error;
  if (!yield::readRecordFiles(files, filters,
                              std::clamp(std::thread::hardware_concurrency(), 1U, 8U), tally,
                              counts, say, error)) {
    say(error);
    return kExitNoInput;
  }
  // The reading threads' freed memory goes back before the figures are made.
  yield::returnFreedMemory();
  // The tally is moved from here and must not be used below; the summary is the one source for
  // page, JSON and text.
  const yield::Summary summary = yield::summarize(std::move(tally), counts, files, filters);
  // The page comes before standard output: if it cannot be written, the run ends without printing
  // the report.
  if (!htmlPath.empty()) {
    std::string pageError;
    if (!writePage(htmlPath, yield::renderHtml(summary, BASELOADER_VERSION), pageError)) {
      say(htmlPath + ": the page cannot be written: " + pageError);
      return kExitCannotWrite;
    }
  }
  // The renderers hand over the report piece by piece; false tells them that a piece was not
  // wholly written.
  const auto toStdout = [](std::string_view piece) {
    return std::fwrite(piece.data(), 1, piece.size(), stdout) == piece.size();
  };
  // A failed rendering skips the flush, and either failure ends in the output error below.
  const bool written = (json ? yield::renderJsonTo(summary, BASELOADER_VERSION, toStdout)
                             : yield::renderTextTo(summary, toStdout)) &&
                       std::fflush(stdout) == 0;
  if (!written) {
    say(std::string("standard output: ") + std::strerror(errno));
    return kExitOutputError;
  }
  return 0;
}
