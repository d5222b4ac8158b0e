// Driver for the fuzz target where libFuzzer is not available: runs every
// seed, then a fixed number of deterministic mutations of them (bit flips,
// byte and field overwrites with boundary values, XML fragments, cuts and
// copies), under whatever sanitizers the target was built with.
// Usage: xlsx_reader_fuzz_driver <seed dir> [iterations] [rng seed]
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Defined by the fuzz target, which has to be linked with this driver; C linkage makes the two
// names match.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void run(const std::string& input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

// Makes one random edit in place. Each choice comes from rng, so the same generator state and
// input give the same result.
void mutate(std::string& s, std::mt19937& rng) {
    // Gives an index from 0 to n - 1, and 0 when n is 0, where the remainder would be undefined.
    auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
    static const uint32_t kValues[] = {0, 1, 0x7F, 0x80, 0xFF, 0xFFFF, 0x10000, 0x7FFFFFFF, 0xFFFFFFFF, 0x04000000,
                                       0x04000001};
    static const char* kFragments[] = {"<row", "<c r=\"", "XFD", "1048577", "<v>", "</v>", "&#x", ";", "\"", "'",
                                       "/>", "<si>", "</c>", "<t>", "<rPh", "<mergeCell", "PK\x05\x06", "t=\"s\""};
    switch (rng() % 7) {
        case 0:
            if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
            break;
        case 1:
            if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
            break;
        case 2: {  // a 16- or 32-bit little-endian field
            if (s.size() < 4) break;
            // Leaves room for the wider field: with 10 bytes the offset is 0 to 6, and 6 + 4 still
            // ends inside the string.
            size_t at = pick(s.size() - 3);
            uint32_t v = kValues[pick(std::size(kValues))];
            int width = rng() % 2 ? 2 : 4;
            // Lowest byte first, so 0x7FFFFFFF becomes FF FF FF 7F. A width of 2 keeps the low
            // half only, which turns 0x10000 into two zero bytes.
            for (int k = 0; k < width; ++k) s[at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
            break;
        }
        case 3:
            // The + 1 lets the fragment land after the last byte too.
            s.insert(pick(s.size() + 1), kFragments[pick(std::size(kFragments))]);
            break;
        case 4:
            if (!s.empty()) {
                size_t at = pick(s.size());
                // Removes at least one byte and at most 64, without passing the end: at offset 8
                // of 10 it removes 1 or 2.
                s.erase(at, 1 + pick(std::min<size_t>(64, s.size() - at)));
            }
            break;
        case 5:
            // The cut can leave nothing, which is why the other cases check for an empty string or
            // a minimum size.
            s.resize(pick(s.size() + 1));
            break;
        default:
            if (!s.empty()) {
                size_t at = pick(s.size());
                // Takes 1 to 256 bytes, fewer where the string ends first. The copy is made before
                // the insert shifts the bytes it came from.
                std::string chunk = s.substr(at, 1 + pick(256));
                s.insert(pick(s.size() + 1), chunk);
            }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: xlsx_reader_fuzz_driver <seed dir> [iterations] [rng seed]\n";
        return 2;
    }
    long iterations = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 20000;
    unsigned rng_seed = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 20240611u;
    std::vector<std::string> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        seeds.push_back(ss.str());
    }
    // Without a seed the remainder by seeds.size() below would divide by zero.
    if (seeds.empty()) {
        std::cerr << "no seeds in " << argv[1] << "\n";
        return 2;
    }
    for (const auto& seed : seeds) run(seed);
    std::mt19937 rng(rng_seed);
    for (long i = 0; i < iterations; ++i) {
        // Works on a copy, so edits pile up over the 1 to 4 rounds of one input but never carry
        // over to the next.
        std::string input = seeds[rng() % seeds.size()];
        int rounds = 1 + static_cast<int>(rng() % 4);
        for (int r = 0; r < rounds; ++r) mutate(input, rng);
        run(input);
    }
    std::cout << "ran " << seeds.size() << " seeds and " << iterations << " mutations\n";
    return 0;
}
