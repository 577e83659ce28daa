// Runs one fuzz target (a `LLVMFuzzerTestOneInput` function, so the same
// target also builds with libFuzzer) as a bounded random driver: inputs come
// from a seeded generator (random bytes, the target's dictionary of tokens,
// and mutations of earlier inputs), and the run stops at a time limit, or
// after a number of inputs when one is given, whichever comes first.
//
//   driver [--runs N] [--seconds S] [--seed X] [FILE...]
//
// Files given on the command line are run as inputs instead (to repeat a
// failure). Defaults come from FUZZ_RUNS (none: the time limit alone bounds
// the run), FUZZ_SECONDS and FUZZ_SEED. Under a
// sanitizer the input being run is printed in hexadecimal when the process
// dies, so any failure can be replayed.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// GCC says AddressSanitizer is on with __SANITIZE_ADDRESS__, clang only
// through __has_feature (which GCC before 14 lacks: tested apart).
#if defined(__SANITIZE_ADDRESS__)
#define QUORVEL_FUZZ_DEATH_CALLBACK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEL_FUZZ_DEATH_CALLBACK 1
#endif
#endif
#ifdef QUORVEL_FUZZ_DEATH_CALLBACK
#include <sanitizer/common_interface_defs.h>
#endif

#include "fuzz_target.hpp"

namespace {

const std::string* g_current = nullptr;

[[maybe_unused]] void print_current_input() {
    if (!g_current) return;
    std::fprintf(stderr, "fuzz: input being run (%zu bytes): ", g_current->size());
    for (unsigned char c : *g_current) std::fprintf(stderr, "%02x", c);
    std::fprintf(stderr, "\n");
}

void run_one(const std::string& input) {
    g_current = &input;
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    g_current = nullptr;
}

uint64_t env_or(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

class Generator {
public:
    explicit Generator(uint64_t seed) : rng_(seed), dict_(quorvel_fuzz_dictionary()) {}

    std::string next() {
        std::string s;
        switch (pick(4)) {
            case 0: s = random_bytes(pick(2) ? pick(16) : pick(256)); break;
            case 1: s = from_tokens(); break;
            default: s = pool_.empty() ? from_tokens() : mutate(pool_[pick(pool_.size())]); break;
        }
        if (pool_.size() < 256) pool_.push_back(s);
        else pool_[pick(pool_.size())] = s;
        return s;
    }

private:
    size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

    std::string random_bytes(size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(pick(256));
        return s;
    }

    std::string from_tokens() {
        std::string s;
        size_t k = 1 + pick(8);
        for (size_t i = 0; i < k; ++i) {
            if (!dict_.empty() && pick(4) != 0) s += dict_[pick(dict_.size())];
            else s += random_bytes(1 + pick(3));
        }
        return s;
    }

    std::string mutate(std::string s) {
        size_t k = 1 + pick(4);
        for (size_t i = 0; i < k; ++i) {
            switch (pick(5)) {
                case 0:
                    if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
                    break;
                case 1: s.insert(pick(s.size() + 1), random_bytes(1 + pick(4))); break;
                case 2:
                    if (!s.empty()) s.erase(pick(s.size()), 1 + pick(4));
                    break;
                case 3:
                    if (!dict_.empty()) s.insert(pick(s.size() + 1), dict_[pick(dict_.size())]);
                    break;
                default:
                    if (!pool_.empty()) s += pool_[pick(pool_.size())].substr(0, 32);
                    break;
            }
        }
        return s;
    }

    std::mt19937_64 rng_;
    std::vector<std::string> dict_;
    std::vector<std::string> pool_;
};

}  // namespace

int main(int argc, char** argv) {
#ifdef QUORVEL_FUZZ_DEATH_CALLBACK
    __sanitizer_set_death_callback(&print_current_input);
#endif
    uint64_t runs = env_or("FUZZ_RUNS", UINT64_MAX);
    uint64_t seconds = env_or("FUZZ_SECONDS", 20);
    uint64_t seed = env_or("FUZZ_SEED", static_cast<uint64_t>(std::random_device{}()));
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 < argc && a == "--runs") runs = std::strtoull(argv[++i], nullptr, 10);
        else if (i + 1 < argc && a == "--seconds") seconds = std::strtoull(argv[++i], nullptr, 10);
        else if (i + 1 < argc && a == "--seed") seed = std::strtoull(argv[++i], nullptr, 10);
        else files.push_back(a);
    }
    const char* name = argc > 0 ? argv[0] : "fuzz";
    if (!files.empty()) {
        for (const std::string& f : files) {
            std::ifstream in(f, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "%s: cannot read %s\n", name, f.c_str());
                return 2;
            }
            run_one(std::string(std::istreambuf_iterator<char>(in), {}));
        }
        std::printf("%s: %zu file inputs ran clean\n", name, files.size());
        return 0;
    }
    if (runs == UINT64_MAX)
        std::printf("%s: seed %llu, %llu s\n", name, static_cast<unsigned long long>(seed),
                    static_cast<unsigned long long>(seconds));
    else
        std::printf("%s: seed %llu, at most %llu inputs or %llu s\n", name, static_cast<unsigned long long>(seed),
                    static_cast<unsigned long long>(runs), static_cast<unsigned long long>(seconds));
    std::fflush(stdout);
    Generator gen(seed);
    for (const std::string& t : quorvel_fuzz_dictionary()) run_one(t);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    uint64_t done = 0;
    for (; done < runs; ++done) {
        if ((done & 255) == 0 && std::chrono::steady_clock::now() >= deadline) break;
        run_one(gen.next());
    }
    std::printf("%s: %llu inputs ran clean\n", name, static_cast<unsigned long long>(done));
    return 0;
}
