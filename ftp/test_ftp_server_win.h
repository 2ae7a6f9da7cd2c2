// Shared by the FTP Windows tests: where the fixture's FTP server is (see ftp/CMakeLists.txt),
// and folders that a test fills on the server's side or reads back on the local side. Each test
// works in folders of its own, so the tests may run in parallel against one server.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace mivora::test {

namespace fs = std::filesystem;

inline const wchar_t kServer[] = L"127.0.0.1";
inline const wchar_t kUser[] = L"mivora";
inline const wchar_t kPassword[] = L"mivora-test";
inline const wchar_t kReconnectUser[] = L"mivora-reconnect";  // used by one test only

// The server's extra size for files named listed-larger-* (LISTED_EXTRA in ftpserver.py).
constexpr uint32_t kListedExtra = 1000;

struct FtpServerLocation {
    uint16_t port = 0;
    fs::path root;    // the folder the server serves
    fs::path events;  // its "login NAME" / "disconnect NAME" log
    bool known = false;
};

inline fs::path PathFromEnvironment(const wchar_t* name) {
    const wchar_t* value = _wgetenv(name);
    return value ? fs::path(value) : fs::path();
}

// CTest sets MIVORA_FTP_STATE to the folder where tests/ftp/ftpserver.py keeps its port, its served
// root and its events. MIVORA_FTP_PORT / MIVORA_FTP_ROOT / MIVORA_FTP_EVENTS, when set, take
// precedence, to run the tests by hand against a server of one's own.
inline const FtpServerLocation& FtpServer() {
    static const FtpServerLocation location = [] {
        FtpServerLocation l;
        const fs::path state = PathFromEnvironment(L"MIVORA_FTP_STATE");
        std::wstring port;
        if (const wchar_t* value = _wgetenv(L"MIVORA_FTP_PORT")) {
            port = value;
        } else if (!state.empty()) {
            std::wifstream in(state / L"port");
            in >> port;
        }
        l.root = PathFromEnvironment(L"MIVORA_FTP_ROOT");
        if (l.root.empty() && !state.empty()) {
            l.root = state / L"root";
        }
        l.events = PathFromEnvironment(L"MIVORA_FTP_EVENTS");
        if (l.events.empty() && !state.empty()) {
            l.events = state / L"events";
        }
        l.port = static_cast<uint16_t>(std::wcstoul(port.c_str(), nullptr, 10));
        l.known = l.port != 0 && fs::is_directory(l.root);
        return l;
    }();
    return location;
}

// Content that differs per file and per offset, so a misplaced or stale byte shows.
inline std::string TestBytes(uint32_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t state = seed * 2654435761u + 12345u;
    for (auto& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<char>(state >> 24);
    }
    return bytes;
}

inline std::string ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A name unique to the running test and process.
inline std::wstring UniqueTestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (auto& c : name) {
        if (c == '/') {
            c = '-';
        }
    }
    return std::wstring(name.begin(), name.end()) + L"-" + std::to_wstring(GetCurrentProcessId());
}

// A folder created for one test and removed with everything in it afterwards.
class ScratchFolder {
public:
    explicit ScratchFolder(fs::path path) : m_path(std::move(path)) {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
        fs::create_directories(m_path);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::permissions(m_path, fs::perms::all, ignored);
        fs::remove_all(m_path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const fs::path& Path() const { return m_path; }

    // Writes a file of `size` test bytes and returns its content.
    std::string AddFile(const std::wstring& name, uint32_t size, uint32_t seed) const {
        std::string bytes = TestBytes(size, seed);
        WriteBytes(m_path / name, bytes);
        return bytes;
    }

private:
    fs::path m_path;
};

// A folder on the server: "/<unique test name>" as the client sees it.
class RemoteFolder : public ScratchFolder {
public:
    RemoteFolder() : ScratchFolder(FtpServer().root / UniqueTestName()), m_name(UniqueTestName()) {}
    std::wstring FtpPath() const { return L"/" + m_name; }

private:
    std::wstring m_name;
};

// A folder on the local disk, in the temporary folder.
class LocalFolder : public ScratchFolder {
public:
    LocalFolder() : ScratchFolder(fs::temp_directory_path() / (L"mivora-ftp-" + UniqueTestName())) {}
};

}  // namespace mivora::test
