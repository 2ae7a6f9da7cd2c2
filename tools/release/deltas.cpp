/*
 * Turns a pair of open files into a bsdiff patch and proves a patch by applying it and hashing the
 * result. The path FindBsdiff gives is what RunBsdiff runs; the patch bytes that come back can go
 * straight to ApplyDeltaBytesToDigest, while ApplyDeltaToDigest takes a patch that is already a
 * file. Both wrap their patch in a DeltaSource and share ApplyToDigest, which streams the rebuilt
 * file into a hash and stores none of it. File descriptors passed in stay the caller's to close.
 * Naming a delta and recognising its name rest on the same two constants, so they must change
 * together.
 */
#include "tools/release/deltas.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "delta/delta_apply.h"
#include "posix/unique_fd.h"
#include "tools/release/file_io.h"
#include "wire/manifest.h"

extern char** environ;

namespace mivora {
namespace {

constexpr std::string_view kDeltaSuffix = ".bsdiff";
// Sixteen hex digits are the first 8 bytes of the base's digest. LooksLikeDeltaName counts on this
// width, so a new value stops older delta names from being recognised.
constexpr std::size_t kBaseHexDigits = 16;

void SetError(std::string* error, std::string message) {
    if (error) *error = std::move(message);
}

// A scratch folder of the tool's own for bsdiff's output, removed with what is in it.
class ScratchFolder {
public:
    bool Make(std::string* error) {
        const char* tmp = std::getenv("TMPDIR");
        // An unset TMPDIR and an empty one both fall back to /tmp.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mivora-release.XXXXXX";
        // mkdtemp replaces the X's inside the string itself and makes the folder with mode 0700,
        // so pattern holds the real name afterwards.
        if (!::mkdtemp(pattern.data())) {
            SetError(error, "cannot create a scratch folder in " + pattern + ": " + std::strerror(errno));
            return false;
        }
        // Set only on success: the destructor takes an empty path to mean that there is nothing to
        // remove.
        m_path = pattern;
        return true;
    }
    ~ScratchFolder() {
        if (m_path.empty()) return;
        // These must be the names RunBsdiff asks PathOf for. rmdir removes only an empty folder,
        // so a further file written here needs its name in this list.
        for (const char* name : {"patch", "errors"}) ::unlink(JoinPath(m_path, name).c_str());
        ::rmdir(m_path.c_str());
    }
    std::string PathOf(const char* name) const { return JoinPath(m_path, name); }

private:
    std::string m_path;
};

// The open files as bsdiff can name them: a descriptor it inherits (the tool's own are close-on-exec).
class InheritedFd {
public:
    // F_DUPFD gives a copy without close-on-exec, so it survives into bsdiff. The lowest number
    // allowed is 3 because the spawn puts other files on 0, 1 and 2.
    explicit InheritedFd(int fd) : m_fd(::fcntl(fd, F_DUPFD, 3)) {}
    ~InheritedFd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // A copy would close the same descriptor number twice.
    InheritedFd(const InheritedFd&) = delete;
    InheritedFd& operator=(const InheritedFd&) = delete;
    bool Valid() const { return m_fd >= 0; }
    // /dev/fd/N opens the file anew from the start, whatever this descriptor's position.
    std::string Path() const { return "/dev/fd/" + std::to_string(m_fd); }

private:
    int m_fd;
};

std::string FirstLine(const std::string& text) {
    // Without a newline, find gives npos and substr takes the whole text.
    const std::string line = text.substr(0, text.find('\n'));
    return line.empty() ? "no message" : line;
}

// Reads by absolute offset with pread, so the descriptor's own position neither matters nor moves.
// The descriptor is borrowed, not closed here.
class FdSource final : public DeltaSource {
public:
    FdSource(int fd, uint64_t size) : m_fd(fd), m_size(size) {}
    uint64_t Size() const override { return m_size; }
    bool ReadAt(uint64_t offset, void* buffer, std::size_t bytes) override {
        auto* out = static_cast<char*>(buffer);
        while (bytes > 0) {
            const ssize_t got = ::pread(m_fd, out, bytes, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            // Zero means the end of the file came before the range was filled. That is a failure,
            // so a true result means that all the bytes asked for are in the buffer.
            if (got <= 0) return false;
            out += got;
            bytes -= static_cast<std::size_t>(got);
            offset += static_cast<uint64_t>(got);
        }
        return true;
    }

private:
    int m_fd;
    uint64_t m_size;
};

class BytesSource final : public DeltaSource {
public:
    explicit BytesSource(const std::string& bytes) : m_bytes(bytes) {}
    uint64_t Size() const override { return m_bytes.size(); }
    bool ReadAt(uint64_t offset, void* buffer, std::size_t bytes) override {
        // Compared by subtraction so that a huge offset or length cannot wrap around. With 100
        // bytes held, offset 90 and length 20, 20 > 10 refuses the read.
        if (offset > m_bytes.size() || bytes > m_bytes.size() - offset) return false;
        std::memcpy(buffer, m_bytes.data() + offset, bytes);
        return true;
    }

private:
    // A reference, not a copy: the string must outlive this source and stay unchanged.
    const std::string& m_bytes;
};

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Hashes and counts what the apply produces. Start must succeed before Write or Finish, because
// only Start checks that the context was allocated.
class DigestSink final : public DeltaSink {
public:
    bool Start() { return m_ctx && EVP_DigestInit_ex(m_ctx.get(), EVP_sha256(), nullptr) == 1; }
    bool Write(const void* data, std::size_t bytes) override {
        m_size += bytes;
        return EVP_DigestUpdate(m_ctx.get(), data, bytes) == 1;
    }
    bool Finish(std::array<uint8_t, 32>& digest) {
        unsigned int length = 0;
        return EVP_DigestFinal_ex(m_ctx.get(), digest.data(), &length) == 1 && length == digest.size();
    }
    uint64_t Size() const { return m_size; }

private:
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> m_ctx{EVP_MD_CTX_new()};
    uint64_t m_size = 0;
};

// On failure errno is left as fstat set it, for the caller's message.
bool FileSize(int fd, uint64_t& size) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    size = static_cast<uint64_t>(info.st_size);
    return true;
}

}  // namespace

std::string DeltaFileName(const std::string& target, const std::array<uint8_t, 32>& baseSha256) {
    return target + "." + Sha256Hex(baseSha256).substr(0, kBaseHexDigits) + std::string(kDeltaSuffix);
}

bool LooksLikeDeltaName(const std::string& name) {
    // At least one byte of target, a dot, the digits, the suffix.
    const std::size_t tail = 1 + kBaseHexDigits + kDeltaSuffix.size();
    // The tail is 1 + 16 + 7 = 24 bytes, so the shortest name accepted has 25.
    if (name.size() <= tail) return false;
    if (name.compare(name.size() - kDeltaSuffix.size(), kDeltaSuffix.size(), kDeltaSuffix) != 0) return false;
    // Counted from the end, so dots within the target do no harm. "app.0123456789abcdef.bsdiff"
    // has 27 bytes: the dot is at 27 - 24 = 3 and the digits run from 4 to 19.
    const std::size_t dot = name.size() - tail;
    if (name[dot] != '.') return false;
    for (std::size_t i = dot + 1; i < dot + 1 + kBaseHexDigits; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Walks PATH in order and takes the first match. An unset PATH counts as empty and ends in the
// error.
bool FindBsdiff(std::string& path, std::string* error) {
    const char* searchPath = std::getenv("PATH");
    std::string rest = searchPath ? searchPath : "";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string folder = rest.substr(0, colon);
        // "/usr/bin:/bin" gives the folder "/usr/bin" and leaves "/bin"; the last entry has no
        // colon and leaves nothing, which ends the loop.
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        // Only absolute entries: "." or "bin" name a folder relative to wherever the maker stands, and a
        // bsdiff planted there would run with the signing key loaded.
        if (folder.empty() || folder[0] != '/') continue;
        const std::string candidate = JoinPath(folder, "bsdiff");
        struct stat info {};
        // stat follows links, so a bsdiff that is a link to a program is accepted. The regular
        // file test matters because a folder can pass X_OK too.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            path = candidate;
            return true;
        }
    }
    SetError(error,
             "bsdiff is not on PATH (only its absolute folders are searched): --previous makes deltas with "
             "Debian's bsdiff (apt-get install bsdiff, or scripts/install-deps)");
    return false;
}

bool RunBsdiff(const std::string& bsdiff, int baseFd, int targetFd, uint64_t maxBytes, std::string& patch,
               bool& tooLarge, std::string* error) {
    // Both results are reset before anything can fail, so an early return never leaves a former
    // call's values in them.
    tooLarge = false;
    patch.clear();
    ScratchFolder scratch;
    if (!scratch.Make(error)) return false;
    InheritedFd base(baseFd);
    InheritedFd target(targetFd);
    if (!base.Valid() || !target.Valid()) {
        SetError(error, std::string("cannot pass the files to bsdiff: ") + std::strerror(errno));
        return false;
    }
    const std::string patchPath = scratch.PathOf("patch");
    const std::string errorsPath = scratch.PathOf("errors");
    // Named locals, because argv keeps pointers into these strings until the spawn has happened.
    const std::string basePath = base.Path();
    const std::string targetPath = target.Path();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Error output goes to a file rather than a pipe, so bsdiff cannot stall on a full pipe while
    // the tool waits for it to exit.
    posix_spawn_file_actions_addopen(&actions, 2, errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* const argv[] = {const_cast<char*>("bsdiff"), const_cast<char*>(basePath.c_str()),
                          const_cast<char*>(targetPath.c_str()), const_cast<char*>(patchPath.c_str()), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself, which is why the message below uses spawned and
    // not errno.
    const int spawned = ::posix_spawn(&pid, bsdiff.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        SetError(error, "cannot run " + bsdiff + ": " + std::strerror(spawned));
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            SetError(error, std::string("cannot wait for bsdiff: ") + std::strerror(errno));
            return false;
        }
    }
    // The exit code has a meaning only after WIFEXITED; a process ended by a signal is reported by
    // its signal number instead.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string messages;
        // Best effort: if this read fails, messages stays empty and FirstLine supplies "no
        // message".
        ReadWholeFile(errorsPath, 4096, messages, nullptr);
        SetError(error, "bsdiff failed (" +
                            (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                               : "signal " + std::to_string(WTERMSIG(status))) +
                            "): " + FirstLine(messages));
        return false;
    }
    struct stat info {};
    if (::stat(patchPath.c_str(), &info) != 0) {
        SetError(error, "bsdiff wrote no patch");
        return false;
    }
    if (static_cast<uint64_t>(info.st_size) > maxBytes) {
        // Returns true, since a patch not worth keeping is no error; callers must look at tooLarge
        // before using patch. With maxBytes 500, a patch of 500 bytes is read and one of 501 ends
        // here.
        tooLarge = true;
        return true;
    }
    return ReadWholeFile(patchPath, static_cast<std::size_t>(maxBytes), patch, error);
}

namespace {

// The common end of both public applies. size is set only after the digest is finished, so callers
// should use neither result when this returns false.
bool ApplyToDigest(DeltaSource& patch, int baseFd, uint64_t expectedSize, uint64_t& size,
                   std::array<uint8_t, 32>& digest, std::string* error) {
    uint64_t baseSize = 0;
    if (!FileSize(baseFd, baseSize)) {
        SetError(error, std::string("cannot examine the base: ") + std::strerror(errno));
        return false;
    }
    FdSource base(baseFd, baseSize);
    DigestSink sink;
    if (!sink.Start()) {
        SetError(error, "OpenSSL could not start SHA-256");
        return false;
    }
    const DeltaApplyResult result = ApplyDelta(patch, base, sink, expectedSize);
    if (result != DeltaApplyResult::Ok) {
        SetError(error, std::string("the apply fails: ") + DeltaApplyResultName(result));
        return false;
    }
    if (!sink.Finish(digest)) {
        SetError(error, "OpenSSL could not finish SHA-256");
        return false;
    }
    size = sink.Size();
    return true;
}

}  // namespace

bool ApplyDeltaToDigest(int patchFd, int baseFd, uint64_t expectedSize, uint64_t& size, std::array<uint8_t, 32>& digest,
                        std::string* error) {
    uint64_t patchSize = 0;
    if (!FileSize(patchFd, patchSize)) {
        SetError(error, std::string("cannot examine the delta: ") + std::strerror(errno));
        return false;
    }
    FdSource patch(patchFd, patchSize);
    return ApplyToDigest(patch, baseFd, expectedSize, size, digest, error);
}

bool ApplyDeltaBytesToDigest(const std::string& patchBytes, int baseFd, uint64_t expectedSize, uint64_t& size,
                             std::array<uint8_t, 32>& digest, std::string* error) {
    // patchBytes is borrowed for the length of this call only, which satisfies BytesSource's need
    // for a living string.
    BytesSource patch(patchBytes);
    return ApplyToDigest(patch, baseFd, expectedSize, size, digest, error);
}

}  // namespace mivora
