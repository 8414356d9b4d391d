// Shared frame of the fuzz targets. Each fuzz_<name>.cpp defines its entry with LP_FUZZ_TARGET;
// built for libFuzzer (LP_LIBFUZZER) the entry becomes LLVMFuzzerTestOneInput, otherwise it is
// registered under its name so the corpus replay test can feed it the seed files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lp::fuzz {

using TFuzzEntry = int (*)(const std::uint8_t* data, std::size_t size);

// A broken invariant: libFuzzer builds abort (so the input is saved), the replay test throws.
[[noreturn]] void CheckFailed(const char* expr, const char* file, int line);

#ifndef LP_LIBFUZZER
struct TFuzzRegistrar {
    TFuzzRegistrar(const char* name, TFuzzEntry entry);
};
#endif

} // namespace lp::fuzz

#define LP_FUZZ_CHECK(cond)                                                                                  \
    do {                                                                                                     \
        if (!(cond)) ::lp::fuzz::CheckFailed(#cond, __FILE__, __LINE__);                                     \
    } while (0)

#ifdef LP_LIBFUZZER
#define LP_FUZZ_TARGET(name)                                                                                 \
    static int LpFuzz_##name(const std::uint8_t* data, std::size_t size);                                    \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {                      \
        return LpFuzz_##name(data, size);                                                                    \
    }                                                                                                        \
    static int LpFuzz_##name(const std::uint8_t* data, std::size_t size)
#else
#define LP_FUZZ_TARGET(name)                                                                                 \
    static int LpFuzz_##name(const std::uint8_t* data, std::size_t size);                                    \
    static ::lp::fuzz::TFuzzRegistrar lpFuzzRegistrar_##name(#name, &LpFuzz_##name);                         \
    static int LpFuzz_##name(const std::uint8_t* data, std::size_t size)
#endif
