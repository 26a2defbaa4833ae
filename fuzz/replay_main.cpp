// Replays inputs through a fuzz target without libFuzzer, so that the seed
// corpora and every crash input kept in them run in the normal test suite.
//
//   replay_<target> PATH...
//
// Each PATH is a file, or a directory whose regular files are run in name
// order. A failing check aborts; the exit status is 0 when every input ran,
// 1 when a path cannot be read or no input was found at all.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

namespace fs = std::filesystem;

extern "C" bool fuzz_replaying(void)
{
    return true;
}

static bool run_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "replay: cannot read " << path.string() << "\n";
        return false;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::cerr << "replay: " << path.string() << " (" << bytes.size() << " bytes)\n";
    // An exact-size heap copy, so that a read past the input's end is caught
    // under AddressSanitizer as it is by libFuzzer.
    uint8_t *data = new uint8_t[bytes.size() ? bytes.size() : 1];
    std::copy(bytes.begin(), bytes.end(), data);
    LLVMFuzzerTestOneInput(data, bytes.size());
    delete[] data;
    return true;
}

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    int inputs = 0;
    bool ok = true;
    for (int i = 1; i < argc; i++) {
        fs::path path(argv[i]);
        std::error_code error;
        if (fs::is_directory(path, error)) {
            std::vector<fs::path> files;
            // Subdirectories too: a corpus keeps what a long run found apart
            // from its named seeds.
            for (const fs::directory_entry &entry : fs::recursive_directory_iterator(path))
                if (entry.is_regular_file())
                    files.push_back(entry.path());
            std::sort(files.begin(), files.end());
            for (const fs::path &file : files) {
                ok = run_file(file) && ok;
                inputs++;
            }
        } else {
            ok = run_file(path) && ok;
            inputs++;
        }
    }
    if (inputs == 0) {
        std::cerr << "replay: no input found; give files or corpus directories\n";
        return 1;
    }
    std::cerr << "replay: " << inputs << " inputs ran\n";
    return ok ? 0 : 1;
}
