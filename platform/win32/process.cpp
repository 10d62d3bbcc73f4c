// A gate's program: CreateProcessW in a job object of its own (so that its
// children end with it), its standard input and output through pipes that
// only it inherits, a wait on the process and the stop's event with the
// timeout, and TerminateJobObject at the timeout or the stop.
#include <algorithm>
#include <atomic>
#include <cwctype>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/win32_internal.h"
#include "platform/win32/win32_platform.h"

namespace platform::win32 {

namespace {

// One argument as the C runtime's command-line parser reads it back.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

std::wstring upper(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
  return text;
}

// The inherited environment with the request's names set over it (names
// compared without case, as Windows does), as a block of NUL-ended strings.
std::wstring environmentBlock(const ProcessRequest& request) {
  std::vector<std::wstring> set;
  for (const auto& [name, value] : request.environment) set.push_back(widen(name + "=" + value));
  std::wstring block;
  if (wchar_t* inherited = GetEnvironmentStringsW()) {
    for (const wchar_t* e = inherited; *e != L'\0'; e += wcslen(e) + 1) {
      const std::wstring entry = e;
      // Names such as "=C:" (a drive's folder) begin with '='.
      const std::size_t equals = entry.find(L'=', 1);
      const std::wstring name = upper(entry.substr(0, equals));
      const bool replaced = std::any_of(set.begin(), set.end(), [&](const std::wstring& s) {
        return upper(s.substr(0, s.find(L'='))) == name;
      });
      if (!replaced) block += entry + L'\0';
    }
    FreeEnvironmentStringsW(inherited);
  }
  for (const std::wstring& entry : set) block += entry + L'\0';
  return block + L'\0';
}

void closeHandle(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

}  // namespace

ProcessResult Win32Platform::runProcess(const ProcessRequest& request, const Stop* stop) {
  ProcessResult result;
  if (request.argv.empty()) {
    result.error = "no program";
    return result;
  }
  std::wstring commandLine;
  for (const std::string& arg : request.argv)
    commandLine += (commandLine.empty() ? L"" : L" ") + quoted(widen(arg));
  std::wstring environment = environmentBlock(request);

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
  HANDLE errCopy = nullptr;
  const auto closeAll = [&] {
    for (HANDLE* h : {&inRead, &inWrite, &outRead, &outWrite, &errCopy}) closeHandle(*h);
  };
  if (!CreatePipe(&inRead, &inWrite, &inheritable, 0) ||
      !CreatePipe(&outRead, &outWrite, &inheritable, 0)) {
    result.error = systemMessage(GetLastError());
    closeAll();
    return result;
  }
  // Our ends stay ours.
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  HANDLE errHandle = GetStdHandle(STD_ERROR_HANDLE);
  if (errHandle != nullptr && errHandle != INVALID_HANDLE_VALUE)
    DuplicateHandle(GetCurrentProcess(), errHandle, GetCurrentProcess(), &errCopy, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);

  // Only these handles are inherited: another slot's gate started meanwhile
  // gets none of this one's pipes.
  HANDLE inherited[3] = {inRead, outWrite, errCopy};
  const DWORD inheritedCount = errCopy != nullptr ? 3 : 2;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attributes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  const bool listed =
      InitializeProcThreadAttributeList(list, 1, 0, &size) &&
      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                inheritedCount * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inRead;
  startup.StartupInfo.hStdOutput = outWrite;
  startup.StartupInfo.hStdError = errCopy;
  if (listed) startup.lpAttributeList = list;

  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job != nullptr) {
    // Should this program end first, the job's processes go with it.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  PROCESS_INFORMATION process{};
  const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW |
                      (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
  const BOOL created = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, flags,
                                      environment.data(), nullptr, &startup.StartupInfo, &process);
  const DWORD createError = GetLastError();
  if (listed) DeleteProcThreadAttributeList(list);
  closeHandle(inRead);
  closeHandle(outWrite);
  closeHandle(errCopy);
  if (!created) {
    result.error = request.argv[0] + ": " + systemMessage(createError);
    closeAll();
    if (job != nullptr) CloseHandle(job);
    return result;
  }
  if (job != nullptr) AssignProcessToJobObject(job, process.hProcess);
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);

  // Anonymous pipes have no overlapped reads: a thread for each direction.
  std::mutex inMutex;  // our end of the input, closed by the writer once written
  std::atomic<bool> wrote{false};
  std::atomic<bool> read{false};
  std::thread writer([&] {
    std::size_t written = 0;
    while (written < request.input.size()) {
      DWORD n = 0;
      const DWORD chunk =
          static_cast<DWORD>(std::min<std::size_t>(request.input.size() - written, 1 << 16));
      if (!WriteFile(inWrite, request.input.data() + written, chunk, &n, nullptr)) break;
      written += n;
    }
    // The end of its input.
    const std::lock_guard<std::mutex> lock(inMutex);
    closeHandle(inWrite);
    wrote = true;
  });
  std::thread reader([&] {
    char buffer[16384];
    DWORD n = 0;
    while (ReadFile(outRead, buffer, sizeof buffer, &n, nullptr) && n > 0) {
      const std::size_t room = request.outputLimit - result.output.size();
      result.output.append(buffer, std::min<std::size_t>(n, room));
    }
    read = true;
  });

  HANDLE waits[2] = {process.hProcess, nullptr};
  DWORD count = 1;
  if (stop != nullptr && stop->wakeHandle() != kInvalidHandle) {
    waits[1] = toHandle(stop->wakeHandle());
    count = 2;
  }
  const DWORD waited = stop != nullptr && stop->requested() != 0
                           ? WAIT_OBJECT_0 + 1
                           : WaitForMultipleObjects(count, waits, FALSE, request.timeoutMs);
  result.end = ProcessResult::End::Exited;
  if (waited == WAIT_TIMEOUT)
    result.end = ProcessResult::End::TimedOut;
  else if (waited != WAIT_OBJECT_0)
    result.end = ProcessResult::End::Stopped;
  // Its children go with it, whichever way it ended; their ends of the pipes with them.
  if (job != nullptr)
    TerminateJobObject(job, 1);
  else if (result.end != ProcessResult::End::Exited)
    TerminateProcess(process.hProcess, 1);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  if (result.end == ProcessResult::End::Exited) result.code = static_cast<int>(code);
  // A pipe that something outside the job still holds must not keep us
  // here: a read or write still blocked then is cancelled.
  for (int i = 0; i < 200 && !(read && wrote); ++i) {
    if (i >= 10) {
      if (!read) CancelIoEx(outRead, nullptr);
      const std::lock_guard<std::mutex> lock(inMutex);
      if (!wrote && inWrite != nullptr) CancelIoEx(inWrite, nullptr);
    }
    Sleep(10);
  }
  reader.join();
  writer.join();
  CloseHandle(process.hProcess);
  if (job != nullptr) CloseHandle(job);
  closeAll();
  return result;
}

}  // namespace platform::win32
