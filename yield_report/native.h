// The report's arguments and file names as typed: UTF-8 inside the program,
// the wide calls on Windows (its ANSI code page would garble a name or a
// tag outside it), the bytes as they are elsewhere.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace yield {

// The command line, argv[0] first, each argument in UTF-8.
std::vector<std::string> utf8Arguments(int argc, char** argv);

std::filesystem::path pathOf(const std::string& utf8);

// fopen of a UTF-8 name.
std::FILE* openFile(const std::string& utf8, const char* mode);

// What refuses `path` as a name Windows takes for a device (COM4.jsonl,
// NUL, ...): empty for a name of a file, and always empty elsewhere.
std::string deviceRefusal(const std::string& path);

// Hands memory freed so far back to the system where its allocator keeps
// it (glibc), so that what is freed in one shape can be had again in
// another without growing.
void returnFreedMemory();

}  // namespace yield
