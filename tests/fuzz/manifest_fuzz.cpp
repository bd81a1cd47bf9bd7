// The update manifest reader on any text: a manifest or an error text, never a crash; a manifest
// it accepts is written back and read again to the same record.
#include "updater/manifest.hpp"
#include "updater/version.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorn::updater;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto m = parse_manifest(text);
    if (!m) {
        if (m.error().empty()) std::abort();
        return 0;
    }
    auto again = parse_manifest(to_json(*m).dump());
    if (!again || !(*again == *m)) std::abort();
    (void)version_gt(m->version, "1.2.3");
    (void)version_gt("1.2.3", m->version);
    if (m->minimum_required) (void)version_gt(m->version, *m->minimum_required);
    return 0;
}
