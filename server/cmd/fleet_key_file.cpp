/*
 * Loads the fleet key from its one-line file, or draws and stores a new one if the caller allows
 * it. Loading opens the file, checks the permissions on the open descriptor and only then reads
 * and parses it. FleetKeyText and ParseKey are the two directions of one format and must change
 * together. After a false result the key may be partly filled and must not be used.
 */
#include "server/cmd/fleet_key_file.h"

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

constexpr std::size_t kKeyBytes = 32;
// "255 " and the digits, a newline, and room to see that there is more.
constexpr std::size_t kLongestText = 4 + 2 * kKeyBytes + 2;

std::string SystemError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Returns -1 for anything but a lowercase hex digit; "A" to "F" are refused as well.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool ParseKey(const std::string& text, FleetKey& key) {
    const std::size_t space = text.find(' ');
    // One to three characters before the space, which also keeps the epoch sum far from
    // overflowing.
    if (space == std::string::npos || space == 0 || space > 3) return false;
    unsigned epoch = 0;
    for (std::size_t i = 0; i < space; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        epoch = epoch * 10 + static_cast<unsigned>(text[i] - '0');
    }
    std::string digits = text.substr(space + 1);
    // A single final newline is optional, so a file written by hand without one still loads; a
    // second one makes the length wrong.
    if (!digits.empty() && digits.back() == '\n') digits.pop_back();
    if (epoch < 1 || epoch > 255 || digits.size() != 2 * kKeyBytes) return false;
    key.epoch = static_cast<std::uint8_t>(epoch);
    key.bytes.clear();
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int high = HexDigit(digits[i]);
        const int low = HexDigit(digits[i + 1]);
        if (high < 0 || low < 0) return false;
        // "a7" gives 10 * 16 + 7 = 167.
        key.bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return true;
}

bool MakeKey(const std::string& path, FleetKey& key, std::string& error) {
    key.epoch = 1;
    key.bytes.assign(kKeyBytes, 0);
    if (getrandom(key.bytes.data(), key.bytes.size(), 0) != static_cast<ssize_t>(key.bytes.size())) {
        error = std::string("cannot draw the fleet key: ") + std::strerror(errno);
        return false;
    }
    // Created 0600 and never replaced: the secrets of every installation registered here hang on it.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        error = SystemError("cannot make the fleet key", path);
        return false;
    }
    const std::string text = FleetKeyText(key);
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd.get()) != 0) {
        // The message comes first because unlink may change errno. The file is then removed, since
        // a partial one would be refused at the next start and O_EXCL would keep a new one from
        // being made.
        error = SystemError("cannot write the fleet key to", path);
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string DefaultFleetKeyPath(const std::string& databasePath) { return databasePath + ".fleet-key"; }

std::string FleetKeyText(const FleetKey& key) {
    static const char kHex[] = "0123456789abcdef";
    std::string text = std::to_string(key.epoch) + " ";
    for (const std::uint8_t b : key.bytes) {
        text += kHex[b >> 4];
        text += kHex[b & 0xF];
    }
    return text + "\n";
}

bool LoadFleetKey(const std::string& path, bool makeIfMissing, FleetKey& key, std::string& error) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // Only a file that does not exist leads to a new key. Any other failure, such as a denied
    // permission, must be reported, as a key may well be there.
    if (!fd && errno == ENOENT && makeIfMissing) return MakeKey(path, key, error);
    if (!fd) {
        error = SystemError("cannot read the fleet key", path);
        return false;
    }
    struct stat status {};
    // Asks about the open descriptor, not the path, so that the mode belongs to the very file that
    // is read below.
    if (::fstat(fd.get(), &status) != 0) {
        error = SystemError("cannot read the fleet key", path);
        return false;
    }
    // Any permission bit for group or others is enough to refuse: 0640 fails, while 0600 and 0400
    // pass.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "%03o", static_cast<unsigned>(status.st_mode & 0777));
        error = "the fleet key " + path + " may be read by others (mode " + octal +
                "): make it 0600, owned by the server's user";
        return false;
    }
    // The longest valid text, "255 " with 64 digits and a newline, has 69 bytes. A file that fills
    // all 70 therefore fails the digit count in ParseKey.
    char text[kLongestText];
    const ssize_t got = ::read(fd.get(), text, sizeof text);
    // A failed read must be caught before the cast, which would turn -1 into a huge length.
    if (got < 0 || !ParseKey(std::string(text, static_cast<std::size_t>(got)), key)) {
        error = "the fleet key " + path + " is not one line \"EPOCH HEX\": an epoch from 1 to 255 and " +
                std::to_string(2 * kKeyBytes) + " lowercase hex digits";
        return false;
    }
    return true;
}

}  // namespace mivora
