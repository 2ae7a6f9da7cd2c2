/*
 * Makes and reads back the one-line token file beside the database. The writer draws random bytes,
 * spells them as hex and swaps the finished file into place; the reader derives the same path from
 * the database's and accepts a file of exactly the written length. Both report a failed system
 * call through errno, so the message has to be built before any cleanup call.
 */
#include "server/cmd/admin_token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "posix/unique_fd.h"

namespace mivora {
namespace {

constexpr std::size_t kTokenBytes = 32;

std::string SystemError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::string AdminTokenPath(const std::string& databasePath) { return databasePath + ".admin-token"; }

// `token` is filled before the file is written, so after a false result it may hold a token that
// no file contains.
bool MakeAdminToken(const std::string& databasePath, std::string& token, std::string& error) {
    unsigned char bytes[kTokenBytes];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        error = std::string("cannot draw the admin token: ") + std::strerror(errno);
        return false;
    }
    static const char kHex[] = "0123456789abcdef";
    token.clear();
    for (const unsigned char b : bytes) {
        // High half first: the byte 0xa7 becomes "a7".
        token += kHex[b >> 4];
        token += kHex[b & 0xF];
    }
    // Written whole under another name and renamed over the old one, so that a reader never sees half
    // a token; created 0600 so that it is never readable by others, not even for a moment.
    const std::string path = AdminTokenPath(databasePath);
    const std::string part = path + ".new";
    ::unlink(part.c_str());
    // O_EXCL insists on a new file, which is why a leftover of an interrupted start is unlinked
    // first.
    UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        error = SystemError("cannot write the admin token to", part);
        return false;
    }
    const std::string text = token + "\n";
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd.get()) != 0) {
        error = SystemError("cannot write the admin token to", part);
        ::unlink(part.c_str());
        return false;
    }
    // Synced and closed before the rename, so that the final name is given only to a completely
    // written file.
    fd.reset();
    if (::rename(part.c_str(), path.c_str()) != 0) {
        error = SystemError("cannot put the admin token in place at", path);
        ::unlink(part.c_str());
        return false;
    }
    return true;
}

bool ReadAdminToken(const std::string& databasePath, std::string& token, std::string& error) {
    const std::string path = AdminTokenPath(databasePath);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        error = SystemError("cannot read the server's admin token", path) +
                " (it is written at each start of the server; read it as the server's user or root)";
        return false;
    }
    // One byte more than the 65 of a whole file (64 digits and the newline): a longer file fills
    // all 66 and fails the length test.
    char text[2 * kTokenBytes + 2];
    const ssize_t got = ::read(fd.get(), text, sizeof text);
    if (got != static_cast<ssize_t>(2 * kTokenBytes + 1) || text[2 * kTokenBytes] != '\n') {
        error = "the server's admin token " + path + " is not one line of " + std::to_string(2 * kTokenBytes) +
                " hex digits";
        return false;
    }
    token.assign(text, 2 * kTokenBytes);
    return true;
}

}  // namespace mivora
