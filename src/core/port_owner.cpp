#include "core/port_owner.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace vorn::core {

namespace {

constexpr const char* kListen = "0A";

// Addresses as /proc/net writes them (each 32-bit word in host order, little-endian here).
bool reaches_loopback_v4(const std::string& addr) { return addr == "0100007F" || addr == "00000000"; }
bool reaches_loopback_v6(const std::string& addr) {
    return addr == "00000000000000000000000000000000" || addr == "0000000000000000FFFF00000100007F";
}

struct Tally {
    int own = 0;
    int foreign = 0;
};

void scan(const char* file, bool v6, std::uint16_t port, Tally& t) {
    std::ifstream in(file);
    if (!in) return;
    std::string line;
    std::getline(in, line);  // header
    const uid_t me = ::getuid();
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned long uid = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (state != kListen) continue;
        auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        unsigned long p = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
        if (p != port) continue;
        std::string addr = local.substr(0, colon);
        if (!(v6 ? reaches_loopback_v6(addr) : reaches_loopback_v4(addr))) continue;
        if (uid == static_cast<unsigned long>(me)) {
            ++t.own;
        } else {
            ++t.foreign;
        }
    }
}

}  // namespace

ListenerOwner loopback_listener_owner(std::uint16_t port) {
    Tally t;
    scan("/proc/net/tcp", false, port, t);
    scan("/proc/net/tcp6", true, port, t);
    if (t.foreign > 0) return ListenerOwner::foreign;
    return t.own > 0 ? ListenerOwner::own : ListenerOwner::none;
}

}  // namespace vorn::core
