// Reads back an .exe's version information through the Windows API, as
// Explorer's Properties show it: one line per value, for the MSI's test.
//   version_info FILE.exe
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

// Loads the file's whole version resource into one buffer, then queries that buffer for the
// numeric version and six named strings. Exits 2 on a wrong argument count, 1 when the resource
// can't be loaded, and otherwise 0, even if values are absent.
int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
  if (size == 0) {
    std::printf("no version information\n");
    return 1;
  }
  // VerQueryValueW hands back pointers into this buffer, so it must outlive each print.
  std::vector<unsigned char> data(size);
  if (!GetFileVersionInfoW(argv[1], 0, size, data.data())) return 1;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // Each DWORD packs two parts, high word first: 0x00010002 in dwFileVersionMS prints as 1.2.
  if (VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) &&
      fixed != nullptr)
    std::printf("FixedFileVersion=%u.%u.%u.%u\n", unsigned{HIWORD(fixed->dwFileVersionMS)},
                unsigned{LOWORD(fixed->dwFileVersionMS)}, unsigned{HIWORD(fixed->dwFileVersionLS)},
                unsigned{LOWORD(fixed->dwFileVersionLS)});
  for (const wchar_t* name : {L"CompanyName", L"FileDescription", L"FileVersion", L"ProductName",
                              L"ProductVersion", L"OriginalFilename"}) {
    // Strings stored only under another language and code page key are skipped without a line.
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    wchar_t* value = nullptr;
    if (VerQueryValueW(data.data(), path.c_str(), reinterpret_cast<void**>(&value), &length) &&
        value != nullptr)
      std::printf("%ls=%ls\n", name, value);
  }
  return 0;
}
