// Small POSIX file helpers for the release tool. Failures come back as false plus one line of
// text that names the file and the system's reason.
#pragma once

#include <sys/types.h>

#include <string>

namespace mivora {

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
