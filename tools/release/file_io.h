// Small POSIX file helpers for the release tool. Failures come back as false plus one line of
// text that names the file and the system's reason.
#pragma once

#include <sys/types.h>

#include <string>

namespace mivora {

// Owns a file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

std::string JoinPath(const std::string& folder, const std::string& name);

// Reads the whole file, refusing anything larger than maxBytes.
bool ReadWholeFile(const std::string& path, std::size_t maxBytes, std::string& contents, std::string* error);

// Writes contents to path. With exclusive, fails if path exists (O_EXCL, so two runs cannot both
// win); otherwise replaces it. mode applies to a newly made file and, with fchmod, to a replaced one.
bool WriteWholeFile(const std::string& path, const std::string& contents, mode_t mode, bool exclusive,
                    std::string* error);

bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);

}  // namespace mivora
