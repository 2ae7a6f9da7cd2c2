// Small POSIX file helpers for the release tool. Failures come back as false plus one line of
// text that names the file and the system's reason.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "posix/unique_fd.h"

namespace mivora {

std::string JoinPath(const std::string& folder, const std::string& name);

// What a file that is not a regular one is, for a message that refuses it: "a symbolic link",
// "a named pipe", "a socket", "a device", "a folder".
std::string DescribeFileType(mode_t mode);

// Reads the whole regular file at path, refusing anything larger than maxBytes. A symbolic link
// given on the command line is followed (a key may well live behind one), but a pipe, device or
// folder is refused without reading from it, so a wrong path fails at once instead of blocking.
bool ReadWholeFile(const std::string& path, std::size_t maxBytes, std::string& contents, std::string* error);

// Creates path with contents; fails if anything, a dangling link included, is at path already
// (O_EXCL, so two runs cannot both win). mode applies exactly, whatever the umask.
bool CreateNewFile(const std::string& path, const std::string& contents, mode_t mode, std::string* error);

bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);

// A folder opened once, and the entries directly in it. Every look-up after Open goes through the
// open folder (the *at calls), never a path, and follows no symbolic link: whatever is renamed or
// swapped in while the tool runs, it reads and writes only regular files of this very folder.
class Folder {
public:
    struct Entry {
        std::string name;
        mode_t mode;    // as lstat sees it: a link is a link, not what it points to
        uint64_t size;  // meaningful for regular files
    };

    // A path that is itself a symbolic link to a folder is followed, here and only here: the maker
    // named it, and it is resolved once, so later swaps of the link change nothing.
    bool Open(const std::string& path, std::string* error);

    const std::string& Path() const { return m_path; }
    std::string PathOf(const std::string& name) const { return JoinPath(m_path, name); }

    // Every entry except "." and "..", sorted by the bytes of the name.
    bool List(std::vector<Entry>& entries, std::string* error) const;

    // Opens a regular file of the folder for reading. Anything else (a link, even one to a regular
    // file; a pipe, socket, device or folder) is refused by its type before it is opened, and again
    // from the open descriptor, in case it was swapped in between.
    bool OpenRegularFile(const std::string& name, UniqueFd& fd, std::string* error) const;
    bool ReadWholeFile(const std::string& name, std::size_t maxBytes, std::string& contents, std::string* error) const;

    // Gives each name (first) its new contents (second), with exactly the given mode. Each is written
    // to a fresh temporary file in the folder and flushed to disk before any is renamed over its name,
    // so a failure or a crash while writing leaves the earlier files whole; the renames come back to
    // back and the folder is flushed last. Whatever was at a name before (a link too) is replaced,
    // never written through. Temporary files are removed again on failure; only a crash leaves one.
    bool ReplaceFiles(const std::vector<std::pair<std::string, std::string>>& files, mode_t mode,
                      std::string* error) const;

    // Removes a file of the folder (a link is removed, never followed); a name already gone is no failure.
    bool RemoveFile(const std::string& name, std::string* error) const;

    // True for the names ReplaceFiles gives its temporary files.
    static bool IsTemporaryName(const std::string& name);

private:
    std::string m_path;
    UniqueFd m_fd;
};

}  // namespace mivora
