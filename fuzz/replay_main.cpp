// Replays fuzz inputs without libFuzzer: calls LLVMFuzzerTestOneInput once for every file given,
// and for every file in every directory given, in name order. Lets the compilers and
// sanitizer builds that have no libFuzzer run the seed corpus as an ordinary test.
// Exits non-zero when nothing was replayed (a missing or empty corpus is an error, not a pass);
// a failed check aborts the process.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

bool replay_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    const std::vector<char> contents{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // An exactly sized heap copy, as libFuzzer passes it, so reads past the end are caught.
    const auto input = std::make_unique<std::uint8_t[]>(contents.size());
    std::copy(contents.begin(), contents.end(), input.get());
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(), contents.size());
    LLVMFuzzerTestOneInput(input.get(), contents.size());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::size_t replayed = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        const fs::path arg(argv[i]);
        std::error_code error;
        if (fs::is_directory(arg, error)) {
            std::vector<fs::path> files;
            for (const auto& entry : fs::directory_iterator(arg)) {
                if (entry.is_regular_file()) {
                    files.push_back(entry.path());
                }
            }
            std::sort(files.begin(), files.end());
            for (const auto& file : files) {
                ok = replay_file(file) && ok;
                ++replayed;
            }
        } else if (fs::is_regular_file(arg, error)) {
            ok = replay_file(arg) && ok;
            ++replayed;
        } else {
            std::fprintf(stderr, "no such file or directory: %s\n", argv[i]);
            ok = false;
        }
    }
    std::fprintf(stderr, "%zu inputs replayed\n", replayed);
    return ok && replayed > 0 ? 0 : 1;
}
