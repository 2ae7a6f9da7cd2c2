// Applies a BSDIFF40 patch to a file with the launcher's streaming apply (delta/delta_apply.h) and
// reports the time it took and the process's peak resident memory: bench/delta/run.sh builds it
// optimized, runs it on a real pair and compares what it wrote with the new file.
//
//   apply_file BASE PATCH NEW EXPECTED_SIZE
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "delta/delta_apply.h"

namespace {

// Puts plain POSIX descriptors behind the interfaces that ApplyDelta reads and writes through. The
// sources serve reads at absolute offsets, while the sink appends at its descriptor's current
// position. main opens the three files, wraps them and times the single ApplyDelta call. The
// adapters only borrow their descriptors and do not close them, so main keeps them open until the
// apply has returned.
class FileSource final : public mivora::DeltaSource {
public:
    explicit FileSource(int fd) : m_fd(fd) {
        struct stat info {};
        m_size = ::fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
    }
    uint64_t Size() const override { return m_size; }
    bool ReadAt(uint64_t offset, void* buffer, std::size_t bytes) override {
        auto* out = static_cast<char*>(buffer);
        while (bytes > 0) {
            // pread may return fewer bytes than asked, hence the loop. Zero means end of file, so
            // a range that runs past the end fails: 100 bytes at offset 950 of a 1000-byte file
            // reads 50, then gets 0 and returns false with half the buffer filled.
            const ssize_t got = ::pread(m_fd, out, bytes, static_cast<off_t>(offset));
            if (got <= 0) return false;
            out += got;
            bytes -= static_cast<std::size_t>(got);
            offset += static_cast<uint64_t>(got);
        }
        return true;
    }

private:
    int m_fd;
    uint64_t m_size = 0;
};

class FileSink final : public mivora::DeltaSink {
public:
    explicit FileSink(int fd) : m_fd(fd) {}
    bool Write(const void* data, std::size_t bytes) override {
        const auto* in = static_cast<const char*>(data);
        while (bytes > 0) {
            // write may also accept only part of the data. After a false return, some of the block
            // may already be in the file.
            const ssize_t put = ::write(m_fd, in, bytes);
            if (put <= 0) return false;
            in += put;
            bytes -= static_cast<std::size_t>(put);
        }
        return true;
    }

private:
    int m_fd;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: apply_file BASE PATCH NEW EXPECTED_SIZE\n");
        return 2;
    }
    const int base = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    const int patch = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    // O_TRUNC empties NEW before anything is read, so it must not name the same file as BASE or
    // PATCH.
    const int out = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (base < 0 || patch < 0 || out < 0) {
        std::perror("open");
        return 1;
    }
    FileSource baseSource(base);
    FileSource patchSource(patch);
    FileSink sink(out);
    const auto start = std::chrono::steady_clock::now();
    const mivora::DeltaApplyResult result =
        mivora::ApplyDelta(patchSource, baseSource, sink, std::strtoull(argv[4], nullptr, 10));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(out);
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB, so it is printed unconverted.
    std::printf("result %s\nseconds %.2f\npeak_rss_kib %ld\n", mivora::DeltaApplyResultName(result), seconds,
                usage.ru_maxrss);
    return result == mivora::DeltaApplyResult::Ok ? 0 : 1;
}
