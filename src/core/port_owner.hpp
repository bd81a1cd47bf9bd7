// Who listens on a local TCP port: a local bridge is only trusted when its listening socket belongs
// to the agent's own user, since another user's program there would receive every server's requests.
#pragma once

#include <cstdint>

namespace vorn::core {

enum class ListenerOwner { none, own, foreign };

// Looks at every socket listening where a connection to 127.0.0.1:`port` can land (127.0.0.1,
// 0.0.0.0, or the IPv6 any and mapped forms): own when there is one and all belong to getuid(),
// foreign when any belongs to another user, none when nothing listens there.
// Blocking (reads /proc/net/tcp and /proc/net/tcp6): run it on the blocking pool.
ListenerOwner loopback_listener_owner(std::uint16_t port);

}  // namespace vorn::core
