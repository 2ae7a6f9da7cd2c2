#include "tools/release/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/unique_fd.h"

namespace mivora {

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool ReadWholeFile(const std::string& path, std::size_t maxBytes, std::string& contents, std::string* error) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    if (error) *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string data;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (error) *error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    if (got == 0) break;
    if (data.size() + static_cast<std::size_t>(got) > maxBytes) {
      if (error) *error = path + " is larger than " + std::to_string(maxBytes) + " bytes";
      return false;
    }
    data.append(buffer, static_cast<std::size_t>(got));
  }
  contents = std::move(data);
  return true;
}

bool WriteWholeFile(const std::string& path, const std::string& contents, mode_t mode, bool exclusive,
                    std::string* error) {
  auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + " " + path + ": " + std::strerror(errno);
    return false;
  };
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  UniqueFd fd(::open(path.c_str(), flags, mode));
  if (!fd.Valid()) return fail("cannot create");
  // The umask may only have narrowed the mode, but a replaced file keeps its old one otherwise.
  if (::fchmod(fd.Get(), mode) != 0) return fail("cannot set the mode of");
  std::size_t written = 0;
  while (written < contents.size()) {
    const ssize_t put = ::write(fd.Get(), contents.data() + written, contents.size() - written);
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write");
    }
    written += static_cast<std::size_t>(put);
  }
  if (::fsync(fd.Get()) != 0) return fail("cannot write");
  if (::close(fd.Release()) != 0) return fail("cannot write");
  return true;
}

bool PathExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace mivora
