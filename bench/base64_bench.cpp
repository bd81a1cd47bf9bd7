// Base64 decoding of file-sized text: the project's decoder beside OpenSSL's EVP_DecodeBlock on the
// same text, in the same rounds.
//
//   base64_bench [--runs N] [--mib M]
#include "core/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 7;
    std::size_t mib = 64;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--mib") mib = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
    }
    std::vector<std::uint8_t> raw(mib << 20);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& b : raw) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<std::uint8_t>(x);
    }
    const std::string text = vorn::core::base64_encode(raw);
    std::vector<unsigned char> sink(text.size() / 4 * 3 + 3);

    // EVP_DecodeBlock into a buffer it has written before, and into a fresh one as a decoder that
    // returns its bytes must: the second pays for the new pages as base64_decode does.
    std::vector<double> ours, in_place, careful, theirs, theirs_fresh;
    auto evp = [&](unsigned char* dst) {
        // EVP_DecodeBlock takes an int length: whole groups of at most 1 GiB of text at a time.
        constexpr std::size_t kSlice = std::size_t(1) << 30;
        std::size_t at = 0, out = 0;
        while (at < text.size()) {
            const std::size_t n = std::min(kSlice, text.size() - at);
            const int w = EVP_DecodeBlock(dst + out, reinterpret_cast<const unsigned char*>(text.data() + at),
                                          static_cast<int>(n));
            if (w < 0) std::abort();
            at += n;
            out += static_cast<std::size_t>(w);
        }
    };
    for (int i = 0; i < runs; ++i) {
        auto t0 = steady_clock::now();
        {
            std::unique_ptr<unsigned char[]> fresh(new unsigned char[sink.size()]);
            evp(fresh.get());
        }
        theirs_fresh.push_back(duration<double>(steady_clock::now() - t0).count());

        t0 = steady_clock::now();
        evp(sink.data());
        theirs.push_back(duration<double>(steady_clock::now() - t0).count());

        t0 = steady_clock::now();
        auto decoded = vorn::core::base64_decode(text);
        ours.push_back(duration<double>(steady_clock::now() - t0).count());
        if (!decoded || *decoded != raw) return std::printf("base64_decode gave another result\n"), 1;
        decoded->clear();
        decoded->shrink_to_fit();

        // In the text's own buffer, as a received file is decoded (the copy is made beforehand).
        {
            std::string own = text;
            t0 = steady_clock::now();
            auto st = vorn::core::base64_decode_in_place(own);
            in_place.push_back(duration<double>(steady_clock::now() - t0).count());
            if (!st || own.size() != raw.size()) return std::printf("base64_decode_in_place failed\n"), 1;
        }

        // The general path alone: what every text took before the quick one.
        t0 = steady_clock::now();
        decoded = vorn::core::detail::base64_decode_careful(text);
        careful.push_back(duration<double>(steady_clock::now() - t0).count());
    }
    const double mb = static_cast<double>(text.size()) / (1 << 20);
    std::printf("EVP_DecodeBlock, %.0f MiB of text:  %8.1f MiB/s  (median of %d, %.3f s)\n", mb, mb / median(theirs), runs,
                median(theirs));
    std::printf("EVP_DecodeBlock into fresh memory: %8.1f MiB/s  (%.3f s)\n", mb / median(theirs_fresh), median(theirs_fresh));
    std::printf("base64_decode, same text:         %8.1f MiB/s  (%.2fx EVP_DecodeBlock, %.2fx into fresh memory, %.3f s)\n",
                mb / median(ours), median(theirs) / median(ours), median(theirs_fresh) / median(ours), median(ours));
    std::printf("base64_decode_in_place, same text: %8.1f MiB/s  (%.2fx EVP_DecodeBlock, %.3f s)\n", mb / median(in_place),
                median(theirs) / median(in_place), median(in_place));
    std::printf("general path alone, same text:    %8.1f MiB/s  (%.2fx EVP_DecodeBlock, %.2fx into fresh memory, %.3f s)\n",
                mb / median(careful), median(theirs) / median(careful), median(theirs_fresh) / median(careful),
                median(careful));
    return 0;
}
