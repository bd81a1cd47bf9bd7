// A large `command` through two real links: the runtime thread answers the other link while the
// large one is read and handled, and never copies or frees the large message itself.
#include "commands/request_handlers.hpp"
#include "link/dispatch.hpp"
#include "link/loop.hpp"
#include "peers/ws_peer.hpp"
#include "support/runtime_harness.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

// The replaced operators below pair malloc with free; GCC 12 takes their inlined uses for a
// mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace vorn;
using namespace vorn::test;
using nlohmann::json;

// Every allocation of at least 16 MiB in this process, with the threads that made and freed it.
namespace {

constexpr std::size_t kLargeBlock = 16u << 20;

struct Block {
    void* ptr = nullptr;
    std::thread::id made, freed;
    bool live = false;
};

std::mutex blocks_mutex;
std::array<Block, 256> blocks;
std::size_t block_count = 0;

void note_made(void* p, std::size_t n) {
    if (n < kLargeBlock || !p) return;
    std::lock_guard lk(blocks_mutex);
    if (block_count < blocks.size()) blocks[block_count++] = Block{p, std::this_thread::get_id(), {}, true};
}

void note_freed(void* p) {
    if (!p) return;
    std::lock_guard lk(blocks_mutex);
    for (std::size_t i = block_count; i-- > 0;)
        if (blocks[i].live && blocks[i].ptr == p) {
            blocks[i].live = false;
            blocks[i].freed = std::this_thread::get_id();
            return;
        }
}

}  // namespace

// Every form of the operators is replaced, so that no allocation of this program goes through
// another allocator's operators (a sanitizer runtime brings its own): all of them pair malloc, or
// aligned_alloc, with free.
namespace {

void* counted_alloc(std::size_t n, std::size_t align) {
    if (n == 0) n = 1;
    void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                                : std::malloc(n);
    note_made(p, n);
    return p;
}

void* counted_alloc_or_throw(std::size_t n, std::size_t align) {
    void* p = counted_alloc(n, align);
    if (!p) throw std::bad_alloc();
    return p;
}

void counted_free(void* p) noexcept {
    note_freed(p);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc_or_throw(n, 0); }
void* operator new[](std::size_t n) { return counted_alloc_or_throw(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_alloc_or_throw(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_alloc_or_throw(n, std::size_t(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return counted_alloc(n, std::size_t(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return counted_alloc(n, std::size_t(a));
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }

namespace {

class LargeMessage : public RuntimeHarness {
protected:
    void SetUp() override {
        RuntimeHarness::SetUp();
        env_ = std::make_shared<link::LinkEnv>(
            link::LinkEnv{app_, state_, commands::request_handlers(state_, commands::Services{})});
    }

    void connect(const char* id, const WsPeer& peer) {
        boost::asio::post(io_, [this, id, url = peer.url()] {
            link::spawn_ws_loop(io_.get_executor(), env_, core::ServerEntry{id, id, url, "t", true, true});
        });
    }

    // Occupies every thread of the blocking pool until `open_pool`.
    void hold_pool() {
        const unsigned threads = core::blocking_pool_size();
        for (unsigned i = 0; i < threads; ++i)
            boost::asio::post(core::blocking_pool(), [this] {
                std::unique_lock lk(gate_mutex_);
                ++held_;
                gate_.notify_all();
                gate_.wait(lk, [this] { return open_; });
            });
        std::unique_lock lk(gate_mutex_);
        gate_.wait(lk, [&] { return held_ == threads; });
    }
    void open_pool() {
        std::lock_guard lk(gate_mutex_);
        open_ = true;
        gate_.notify_all();
    }
    void TearDown() override {
        open_pool();
        RuntimeHarness::TearDown();
    }

    std::shared_ptr<link::LinkEnv> env_;
    std::mutex gate_mutex_;
    std::condition_variable gate_;
    unsigned held_ = 0;
    bool open_ = false;
};

TEST_F(LargeMessage, OtherLinkIsAnsweredAndTheRuntimeNeverCopiesOrFreesIt) {
    WsPeer::Options o;
    o.keep_text = false;
    WsPeer large(o), other(o);
    std::mutex m;
    std::vector<std::string> order;  // "pong" on the other link, "reply" on the large one
    large.on_text([&](WsPeer&, std::size_t, const std::string& t) {
        if (t.find(R"("id":"big")") == std::string::npos) return;
        std::lock_guard lk(m);
        order.push_back("reply:" + json::parse(t)["payload"]["error"].get<std::string>());
    });
    other.on_text([&](WsPeer&, std::size_t, const std::string& t) {
        if (t.find(R"("type":"pong")") == std::string::npos) return;
        std::lock_guard lk(m);
        order.push_back("pong");
    });
    connect("large", large);
    connect("other", other);
    ASSERT_TRUE(large.wait_texts(0, 1) && other.wait_texts(0, 1));  // both links authenticated

    std::string text = R"({"type":"command","id":"big","payload":{"app":"bench","command":"run","args":{"data":")";
    text.append(48u << 20, 'x');
    text += R"("}}})";
    {
        std::lock_guard lk(blocks_mutex);
        block_count = 0;
    }
    // With the pool held, the large message's work waits there; the runtime thread is free.
    hold_pool();
    large.send_text(0, text);
    std::string().swap(text);
    other.send_text(0, R"({"type":"ping","id":"p1"})");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(m);
        return !order.empty();
    }));
    open_pool();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(m);
        return order.size() == 2;
    }, 60s));
    EXPECT_EQ(order, (std::vector<std::string>{"pong", "reply:Unknown app: bench"}));

    // Once answered, the message's memory goes back, but not from the runtime thread; the one block
    // the runtime thread makes is the room the message is read into.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(blocks_mutex);
        for (std::size_t i = 0; i < block_count; ++i)
            if (blocks[i].live && blocks[i].made == runtime_.get_id()) return false;
        return true;
    }));
    std::size_t made_on_runtime = 0, freed_on_runtime = 0;
    {
        // Counted under the lock, checked after it: a failing check allocates.
        std::lock_guard lk(blocks_mutex);
        for (std::size_t i = 0; i < block_count; ++i) {
            made_on_runtime += blocks[i].made == runtime_.get_id();
            freed_on_runtime += !blocks[i].live && blocks[i].freed == runtime_.get_id();
        }
    }
    EXPECT_EQ(made_on_runtime, 1u);
    EXPECT_EQ(freed_on_runtime, 0u);
}

}  // namespace
