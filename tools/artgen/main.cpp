// artgen OUTDIR: draws the launcher's artwork and writes it to OUTDIR.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "artwork.h"

int main(int argc, char** argv) {
    // A wrong call exits with 2, a failure to create or write something with 1, so a build script
    // can tell them apart.
    if (argc != 2) {
        std::fprintf(stderr, "usage: artgen OUTDIR\n");
        return 2;
    }
    const std::filesystem::path outDir = argv[1];
    std::error_code error;
    // A directory that already exists is not an error here.
    std::filesystem::create_directories(outDir, error);
    if (error) {
        std::fprintf(stderr, "artgen: cannot create %s: %s\n", outDir.string().c_str(), error.message().c_str());
        return 1;
    }
    for (const artgen::ArtFile& file : artgen::BuildArtFiles()) {
        const std::filesystem::path path = outDir / file.name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.bytes.data()), static_cast<std::streamsize>(file.bytes.size()));
        // Closing flushes what is still buffered, so the test below also catches a write that
        // fails only at the end.
        out.close();
        if (!out) {
            std::fprintf(stderr, "artgen: cannot write %s\n", path.string().c_str());
            return 1;
        }
    }
    return 0;
}
