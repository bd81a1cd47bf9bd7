// The "new build" of the relaunch tests: records how it was started, and whether the old program
// had stopped its bridge by then, in PROBE_DIR/relaunched.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    const char* dir = std::getenv("PROBE_DIR");
    if (!dir) return 2;
    std::string out = std::string(argv[0]) + "\n" + std::to_string(argc - 1) + "\n";
    for (int i = 1; i < argc; ++i) out += std::string("[") + argv[i] + "]\n";
    if (std::filesystem::exists(std::string(dir) + "/bridge-stopped")) out += "bridge-stopped-first\n";
    const std::string tmp = std::string(dir) + "/relaunched.tmp";
    std::ofstream(tmp, std::ios::binary) << out;
    std::rename(tmp.c_str(), (std::string(dir) + "/relaunched").c_str());
    return 0;
}
