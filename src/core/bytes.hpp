// An owned run of bytes for a frame on its way out. Growing it leaves the new bytes unset: a frame
// is filled by whoever sized it (a read straight into it), so clearing it first is wasted work.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn::core {

template <class T>
struct UninitAllocator : std::allocator<T> {
    using std::allocator<T>::allocator;
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};

using Bytes = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

// Bytes lent for the length of one call; the caller keeps them alive and may reuse them afterwards.
using ByteView = std::span<const std::uint8_t>;

}  // namespace vorn::core
