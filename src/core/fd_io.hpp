// Whole-descriptor reads and writes that go on after a signal and after short transfers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorn::core {

// One read(2), repeated while a signal interrupts it: bytes read, 0 at the end, -1 with errno.
ssize_t read_some(int fd, void* buf, std::size_t len);

// Everything up to the end of the descriptor, appended to `out`. 0, or the errno of the failed
// read (what was read before it stays in `out`).
int read_all(int fd, std::string& out);

// All of `data`, however many writes it takes. 0, or the errno of the failed write.
int write_all(int fd, std::span<const std::uint8_t> data);
int write_all(int fd, std::string_view data);

}  // namespace vorn::core
