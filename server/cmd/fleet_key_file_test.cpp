/*
 * Checks LoadFleetKey against real files in a folder that each test makes and removes. The first
 * test follows one key from refusal, through its making, to a second load that must give the same
 * key. The second runs a table of file texts and modes through the same call, with making allowed,
 * and compares the outcome and the error text.
 */
#include "server/cmd/fleet_key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace mivora {
namespace {

// A folder of its own under the system's temporary folder, removed with what it holds.
class ScratchFolder {
public:
    ScratchFolder() {
        // mkdtemp writes the folder's real name over the X's, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/mivora-fleet-key-XXXXXX";
        m_path = ::mkdtemp(pattern);
    }
    ~ScratchFolder() {
        // rmdir removes only an empty folder, so a test that uses another file name must add it
        // here. Unlinking a name that was never made just fails.
        for (const char* name : {"/key", "/other"}) ::unlink((m_path + name).c_str());
        ::rmdir(m_path.c_str());
    }
    // A copy's destructor would remove the folder while the first object still uses it.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    std::string File(const char* name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Unlinks first because an earlier case may have left a file its owner cannot write, such as the
// 0400 one. The mode is set by chmod, which the umask does not narrow.
void Write(const std::string& path, const std::string& text, mode_t mode) {
    ::unlink(path.c_str());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

TEST(FleetKeyFile, MadeOnceReadableByItsOwnerAloneAndReadBackAlike) {
    ScratchFolder folder;
    const std::string path = folder.File("key");
    FleetKey made;
    std::string error;
    EXPECT_FALSE(LoadFleetKey(path, false, made, error));
    EXPECT_NE(error.find("cannot read the fleet key " + path), std::string::npos) << error;
    ASSERT_TRUE(LoadFleetKey(path, true, made, error)) << error;
    EXPECT_EQ(made.epoch, 1);
    EXPECT_EQ(made.bytes.size(), 32u);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    FleetKey again;
    ASSERT_TRUE(LoadFleetKey(path, true, again, error)) << error;
    EXPECT_EQ(again.epoch, made.epoch);
    EXPECT_EQ(again.bytes, made.bytes);
    EXPECT_EQ(FleetKeyText(again), FleetKeyText(made));
    // Another made elsewhere is another key.
    FleetKey other;
    ASSERT_TRUE(LoadFleetKey(folder.File("other"), true, other, error)) << error;
    EXPECT_NE(other.bytes, made.bytes);
}

TEST(FleetKeyFile, RefusesWhatIsNotAKeyOrMayBeReadByOthers) {
    ScratchFolder folder;
    const std::string path = folder.File("key");
    // 64 hexadecimal digits make 32 bytes, and each pair "aa" reads as 0xAA, the value expected
    // below.
    const std::string digits(64, 'a');
    struct Case {
        const char* what;
        std::string text;
        mode_t mode;
        const char* error;  // nullptr: read
    };
    const Case cases[] = {
        {"epoch 7", "7 " + digits + "\n", 0600, nullptr},
        {"epoch 255, no newline", "255 " + digits, 0400, nullptr},
        {"group may read", "7 " + digits + "\n", 0640, "may be read by others (mode 640)"},
        {"anyone may read", "7 " + digits + "\n", 0644, "may be read by others (mode 644)"},
        {"epoch 0", "0 " + digits + "\n", 0600, "is not one line"},
        {"epoch 256", "256 " + digits + "\n", 0600, "is not one line"},
        {"no epoch", digits + "\n", 0600, "is not one line"},
        {"a digit short", "7 " + digits.substr(1) + "\n", 0600, "is not one line"},
        {"upper case", "7 " + std::string(64, 'A') + "\n", 0600, "is not one line"},
        {"a second line", "7 " + digits + "\n8 " + digits + "\n", 0600, "is not one line"},
        {"empty", "", 0600, "is not one line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Write(path, c.text, c.mode);
        FleetKey key;
        std::string error;
        // Never made anew over a file that is there, whatever it holds.
        const bool read = LoadFleetKey(path, true, key, error);
        EXPECT_EQ(read, c.error == nullptr) << error;
        if (c.error != nullptr) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_EQ(error.find(digits), std::string::npos) << "the key shows in the error";
        } else {
            EXPECT_EQ(key.bytes, std::vector<std::uint8_t>(32, 0xAA));
        }
    }
}

}  // namespace
}  // namespace mivora
