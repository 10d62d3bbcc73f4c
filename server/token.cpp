#include "server/token.h"

#include <cstdlib>
#include <fstream>
#include <random>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace server {

namespace {

std::string randomHex(std::size_t digits) {
  std::random_device random;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < digits; ++i) text += kHex[random() & 0xf];
  return text;
}

}  // namespace

bool readTokenFile(const std::string& path, std::string& token, std::string& error) {
#ifndef _WIN32
  // Checked on the file opened, so that no other file takes its place between.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = "cannot read the token file \"" + path + "\"";
    return false;
  }
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 4096 || text.find('\n') != std::string::npos) break;
  }
  ::close(fd);
  if (!stated || !S_ISREG(st.st_mode)) {
    error = "the token file \"" + path + "\" is no regular file";
    return false;
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    error = "the token file \"" + path +
            "\" may be read or written by others than its owner (chmod 600 it)";
    return false;
  }
#else
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read the token file \"" + path + "\"";
    return false;
  }
  std::string text;
  std::getline(in, text);
#endif
  if (const std::size_t nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) {
    error = "the token file \"" + path + "\" has no token on its first line";
    return false;
  }
  token = text;
  return true;
}

bool makeTokenFile(const std::string& stationRun, std::string& path, std::string& token,
                   std::string& error) {
  const std::string made = randomHex(32);
#ifdef _WIN32
  const char* folder = std::getenv("TEMP");
  const std::string where = folder != nullptr ? folder : ".";
  path = where + "\\baseloader-token-" + stationRun + ".txt";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << made << "\r\n";
  out.close();
  if (!out) {
    error = "cannot write the token file \"" + path + "\"";
    return false;
  }
#else
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* temp = std::getenv("TMPDIR");
  const std::string where = runtime != nullptr && *runtime != '\0' ? runtime
                            : temp != nullptr && *temp != '\0'     ? temp
                                                                   : "/tmp";
  path = where + "/baseloader-token-" + stationRun;
  // A new file only: one that is there already may be another's.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    error = "cannot make the token file \"" + path + "\"";
    return false;
  }
  const std::string line = made + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(path.c_str());
    error = "cannot write the token file \"" + path + "\"";
    return false;
  }
#endif
  token = made;
  return true;
}

bool sameToken(const std::string& given, const std::string& token) {
  unsigned char differ = given.size() == token.size() ? 0 : 1;
  for (std::size_t i = 0; i < given.size(); ++i)
    differ |= static_cast<unsigned char>(given[i] ^ token[i % (token.empty() ? 1 : token.size())]);
  return differ == 0 && !token.empty();
}

}  // namespace server
