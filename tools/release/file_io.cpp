/*
 * Reads, creates and replaces files for the tool while controlling what kind of file it touches
 * and what a failure leaves behind. Reads check the type by name, open without blocking, check the
 * type again on the descriptor, and only then take in the data up to a limit. The free functions
 * work on paths; Folder resolves its path once in Open, and its other methods work relative to
 * that descriptor, so Open must succeed first. Results are handed to the caller only on success.
 * Error texts are built from errno, so they must be made right after the call that failed.
 */
#include "tools/release/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

namespace mivora {
namespace {

// Temporary files of ReplaceFiles: a leading dot keeps them out of a casual listing, the fixed
// prefix lets a later run recognise one that a crash left behind.
constexpr const char kTemporaryPrefix[] = ".mivora-release-tmp-";
// Used up only by clashing names; another error from the open ends the attempts at once.
constexpr int kTemporaryNameAttempts = 16;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

std::string SystemFailure(const std::string& what, const std::string& path) {
    // Reads errno, so no other system call may come between the failure and this.
    return what + " " + path + ": " + std::strerror(errno);
}

std::string NotRegularFile(const std::string& path, mode_t mode) {
    return path + " is not a regular file (" + DescribeFileType(mode) + ")";
}

// Refuses what the descriptor turned out to be if not a regular file, and drops O_NONBLOCK, which
// was only there so that opening a pipe could not wait for a writer.
bool CheckOpenedRegularFile(int fd, const std::string& path, std::string* error) {
    // fstat looks at the file that was really opened, which may not be the one an earlier check by
    // name saw.
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        if (error) *error = SystemFailure("cannot read", path);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        if (error) *error = NotRegularFile(path, info.st_mode);
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // F_SETFL replaces the whole set of status flags, so the present ones are fetched first and a
    // single bit is taken out.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        if (error) *error = SystemFailure("cannot read", path);
        return false;
    }
    return true;
}

// Reads to the end of the file into a local string, and contents keeps its old value on failure.
// The limit applies to the bytes really read, so it also holds for a file that grows after its
// size was looked at.
bool ReadAll(int fd, const std::string& path, std::size_t maxBytes, std::string& contents, std::string* error) {
    std::string data;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (error) *error = SystemFailure("cannot read", path);
            return false;
        }
        if (got == 0) break;
        // Tested before appending, so data never holds more than maxBytes. Exactly maxBytes is
        // accepted: with a limit of 100, the 100th byte passes and the 101st fails.
        if (data.size() + static_cast<std::size_t>(got) > maxBytes) {
            if (error) *error = path + " is larger than " + std::to_string(maxBytes) + " bytes";
            return false;
        }
        data.append(buffer, static_cast<std::size_t>(got));
    }
    contents = std::move(data);
    return true;
}

bool WriteAll(int fd, const std::string& contents) {
    std::size_t written = 0;
    while (written < contents.size()) {
        // write may take only part of the data, so each round goes on from where the last one
        // stopped.
        const ssize_t put = ::write(fd, contents.data() + written, contents.size() - written);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<std::size_t>(put);
    }
    return true;
}

// Sixteen hex digits nobody can predict, so no name can be planted in the way ahead of time; O_EXCL
// makes a clash merely cost another attempt.
std::string RandomSuffix() {
    uint64_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        value = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
                (static_cast<uint64_t>(::getpid()) << 40);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // Goes from the top four bits to the lowest, so the result has 16 digits with leading zeros
    // kept: a value of 0x2A gives "000000000000002a".
    for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
    return out;
}

}  // namespace

std::string JoinPath(const std::string& folder, const std::string& name) {
    // An empty folder gives the bare name, and a folder that ends in a slash gets no second one.
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string DescribeFileType(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISREG(mode)) return "a regular file";
    return "of an unknown type";
}

bool ReadWholeFile(const std::string& path, std::size_t maxBytes, std::string& contents, std::string* error) {
    struct stat info {};
    // Looks before opening, since merely opening a device can have effects. stat follows links, so
    // it is the target's type that is judged here.
    if (::stat(path.c_str(), &info) != 0) {
        if (error) *error = SystemFailure("cannot read", path);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        if (error) *error = NotRegularFile(path, info.st_mode);
        return false;
    }
    // O_NONBLOCK keeps the open from hanging on a pipe swapped in after the check above, and
    // O_NOCTTY keeps a terminal from becoming the tool's controlling one.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        if (error) *error = SystemFailure("cannot read", path);
        return false;
    }
    return CheckOpenedRegularFile(fd.get(), path, error) && ReadAll(fd.get(), path, maxBytes, contents, error);
}

bool CreateNewFile(const std::string& path, const std::string& contents, mode_t mode, std::string* error) {
    // The message reads errno, so fail has to be called directly after the step that went wrong.
    auto fail = [&](const char* what) {
        if (error) *error = SystemFailure(what, path);
        return false;
    };
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) return fail("cannot create");
    // The umask may have narrowed the mode; the caller's mode is the one wanted.
    if (::fchmod(fd.get(), mode) != 0) return fail("cannot set the mode of");
    if (!WriteAll(fd.get(), contents) || ::fsync(fd.get()) != 0) return fail("cannot write");
    // Closed by hand because close can still report a write error, which a destructor would
    // swallow. release gives up ownership first, so the descriptor is not closed twice.
    if (::close(fd.release()) != 0) return fail("cannot write");
    return true;
}

bool PathExists(const std::string& path) {
    struct stat info {};
    // lstat, so a dangling link counts as present. A path that cannot be examined for whatever
    // reason counts as absent.
    return ::lstat(path.c_str(), &info) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat info {};
    // Unlike PathExists this follows links, so a link to a folder is a folder here.
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool Folder::Open(const std::string& path, std::string* error) {
    // O_NONBLOCK: O_DIRECTORY refuses a pipe before opening it, but a pipe must never get the chance
    // to hold the tool up.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        if (error) {
            if (errno == ENOENT) {
                *error = "folder " + path + " does not exist";
            } else if (errno == ENOTDIR) {
                *error = path + " is not a folder";
            } else {
                *error = SystemFailure("cannot open folder", path);
            }
        }
        return false;
    }
    // Both members change only after a successful open, so a failed Open leaves the Folder as it
    // was.
    m_path = path;
    m_fd = std::move(fd);
    return true;
}

bool Folder::List(std::vector<Entry>& entries, std::string* error) const {
    // A descriptor of its own: closedir closes it, and its read position is nobody else's.
    const int listFd = ::openat(m_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::unique_ptr<DIR, DirCloser> dir(listFd >= 0 ? ::fdopendir(listFd) : nullptr);
    if (!dir) {
        // fdopendir takes the descriptor over only when it succeeds; otherwise it still has to be
        // closed here.
        if (listFd >= 0) ::close(listFd);
        if (error) *error = SystemFailure("cannot list folder", m_path);
        return false;
    }
    std::vector<Entry> found;
    for (;;) {
        // readdir returns null both at the end and on an error. Clearing errno before each call
        // lets the check after the loop tell them apart.
        errno = 0;
        const dirent* item = ::readdir(dir.get());
        if (!item) break;
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        // An entry that vanishes between readdir and this call fails the whole listing rather than
        // being left out silently.
        if (::fstatat(m_fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (error) *error = SystemFailure("cannot examine", PathOf(name));
            return false;
        }
        found.push_back({name, info.st_mode, static_cast<uint64_t>(info.st_size)});
    }
    if (errno != 0) {
        if (error) *error = SystemFailure("cannot list folder", m_path);
        return false;
    }
    std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    entries = std::move(found);
    return true;
}

bool Folder::OpenRegularFile(const std::string& name, UniqueFd& fd, std::string* error) const {
    const std::string path = PathOf(name);
    struct stat info {};
    if (::fstatat(m_fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (error) *error = SystemFailure("cannot read", path);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        if (error) *error = NotRegularFile(path, info.st_mode);
        return false;
    }
    // O_NOFOLLOW makes the open fail with ELOOP if a link took the name since the check; the
    // message then says "a symbolic link" instead of the system's text.
    UniqueFd opened(::openat(m_fd.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!opened) {
        if (error) *error = errno == ELOOP ? NotRegularFile(path, S_IFLNK) : SystemFailure("cannot read", path);
        return false;
    }
    if (!CheckOpenedRegularFile(opened.get(), path, error)) return false;
    // The caller's descriptor is replaced only once the file has passed both checks.
    fd = std::move(opened);
    return true;
}

bool Folder::ReadWholeFile(const std::string& name, std::size_t maxBytes, std::string& contents,
                           std::string* error) const {
    UniqueFd fd;
    return OpenRegularFile(name, fd, error) && ReadAll(fd.get(), PathOf(name), maxBytes, contents, error);
}

bool Folder::ReplaceFiles(const std::vector<std::pair<std::string, std::string>>& files, mode_t mode,
                          std::string* error) const {
    // Filled in the order of files, so temporaries[i] belongs to files[i] in the rename loop.
    std::vector<std::string> temporaries;  // written, not yet renamed
    // Takes a finished message, so errno has been read before the unlinkat calls can change it.
    auto fail = [&](const std::string& message) {
        for (const std::string& temporary : temporaries) ::unlinkat(m_fd.get(), temporary.c_str(), 0);
        if (error) *error = message;
        return false;
    };
    for (const auto& [name, contents] : files) {
        const std::string path = PathOf(name);
        std::string temporary;
        UniqueFd out;
        for (int attempt = 0; attempt < kTemporaryNameAttempts && !out; ++attempt) {
            temporary = kTemporaryPrefix + name + "-" + RandomSuffix();
            out = UniqueFd(
                ::openat(m_fd.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            if (!out && errno != EEXIST) break;
        }
        if (!out) return fail(SystemFailure("cannot create a temporary file for", path));
        // Recorded as soon as the file exists, so that fail removes it whichever later step goes
        // wrong.
        temporaries.push_back(temporary);
        if (::fchmod(out.get(), mode) != 0) return fail(SystemFailure("cannot set the mode of", path));
        // A rename is only as durable as the data it points at: flush the file before it takes the name.
        if (!WriteAll(out.get(), contents) || ::fsync(out.get()) != 0 || ::close(out.release()) != 0) {
            return fail(SystemFailure("cannot write", path));
        }
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (::renameat(m_fd.get(), temporaries[i].c_str(), m_fd.get(), files[i].first.c_str()) != 0) {
            const std::string message = SystemFailure("cannot replace", PathOf(files[i].first));
            // The first i temporaries have already taken their final names, so only the rest are
            // left to remove. If the second of three renames fails, i is 1: the first file stays
            // replaced and two temporaries are deleted.
            temporaries.erase(temporaries.begin(), temporaries.begin() + static_cast<std::ptrdiff_t>(i));
            return fail(message);
        }
    }
    temporaries.clear();
    // The renames are done by now, so a failure here is reported but the new files stay in place.
    // The list was cleared first so that fail has nothing to unlink.
    if (::fsync(m_fd.get()) != 0) return fail(SystemFailure("cannot flush folder", m_path));
    return true;
}

bool Folder::RemoveFile(const std::string& name, std::string* error) const {
    // With flags 0, unlinkat refuses to remove a folder.
    if (::unlinkat(m_fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        if (error) *error = SystemFailure("cannot remove", PathOf(name));
        return false;
    }
    return true;
}

// Searching backwards from position 0 can match only at the start, so this is a prefix test that
// does not scan the name.
bool Folder::IsTemporaryName(const std::string& name) { return name.rfind(kTemporaryPrefix, 0) == 0; }

}  // namespace mivora
