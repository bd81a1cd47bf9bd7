// Name lookups of hosts under "slow.test" hang for a while and then fail, in every lookup this test
// program makes (the definition here takes the place of the C library's).
#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <cstring>
#include <thread>

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) noexcept {
    using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node) {
        std::size_t n = std::strlen(node);
        const char* tail = ".slow.test";
        std::size_t t = std::strlen(tail);
        if (n >= t && std::strcmp(node + n - t, tail) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            return EAI_NONAME;
        }
    }
    return real(node, service, hints, res);
}
