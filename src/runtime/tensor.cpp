/*
 * Provides float tensors and the memory under them. A tensor's buffer gets its block from
 * allocateBlock and returns it through freeBlock, which parks large blocks in one process-wide,
 * mutex-guarded cache while a BlockReuse scope lives. Parked blocks outlast the scope, ready for
 * the next call, until newer ones push them out or releaseKeptBlocks hands them to freeAll. Arena
 * memory bypasses the cache and is freed through its shared pointer.
 */
#include "runtime/tensor.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <malloc.h>
#include <sys/mman.h>

#include "base/error.h"

namespace vocalet::runtime {

std::string shapeText(const Shape& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

// An empty shape gives 1, the count of a scalar. After a zero dimension the count stays 0, but
// later dimensions are still checked for a negative sign.
size_t elementCount(const Shape& shape) {
    size_t count = 1;
    for (int64_t d : shape) {
        if (d < 0) throw Error("negative dimension in shape " + shapeText(shape));
        // Dividing the limit tests the product before it is computed, so it cannot wrap unnoticed.
        if (d != 0 && count > std::numeric_limits<size_t>::max() / static_cast<size_t>(d))
            throw Error("shape " + shapeText(shape) + " is too large");
        count *= static_cast<size_t>(d);
    }
    return count;
}

namespace detail {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kCachedFrom = size_t{64} << 10;
constexpr size_t kCacheBytes = size_t{96} << 20;

// Rounds up to whole alignment units, as aligned_alloc expects: 100 bytes become 128, and 5 MB
// become 6 MB, because from 4 MB on the unit is 2 MB.
size_t roundedSize(size_t bytes) {
    const size_t alignment = bytes >= 2 * kHugePage ? kHugePage : 64;
    return (bytes + alignment - 1) / alignment * alignment;
}

// Freed blocks by rounded size, oldest first.
struct BlockCache {
    std::mutex mutex;
    std::vector<std::pair<size_t, void*>> blocks;
    size_t bytes = 0;
    size_t calls = 0;           // live BlockReuse scopes
    bool releaseAtEnd = false;  // asked while calls were running

    // Looks from the newest block back and accepts only the exact rounded size. A block handed out
    // leaves the list, so it is never given to two callers.
    void* take(size_t size) {
        std::lock_guard lock(mutex);
        for (size_t i = blocks.size(); i-- > 0;) {
            if (blocks[i].first != size) continue;
            void* p = blocks[i].second;
            blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(i));
            bytes -= size;
            return p;
        }
        return nullptr;
    }
    // False when no model call runs or the block is too large to keep; older blocks
    // make room.
    bool keep(void* p, size_t size) {
        // One block may take a quarter of the limit at most, 24 MB, so a single large one cannot
        // push out everything else.
        if (size > kCacheBytes / 4) return false;
        std::vector<void*> evicted;
        {
            std::lock_guard lock(mutex);
            if (calls == 0) return false;
            size_t drop = 0;
            // Drops from the oldest on: with 90 MB kept and 10 MB arriving, blocks go until 86 MB
            // or less remain.
            while (bytes + size > kCacheBytes && drop < blocks.size()) {
                bytes -= blocks[drop].first;
                evicted.push_back(blocks[drop++].second);
            }
            blocks.erase(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(drop));
            blocks.emplace_back(size, p);
            bytes += size;
        }
        // Freed after the lock is released, so other threads' allocations don't wait for it.
        for (void* e : evicted) std::free(e);
        return true;
    }
    // Under the lock: hands the kept blocks to the caller, who frees them after it.
    std::vector<std::pair<size_t, void*>> takeAll() {
        bytes = 0;
        // This handover meets the pending request; left set, the flag would empty the cache again
        // when a later call ends.
        releaseAtEnd = false;
        return std::exchange(blocks, {});
    }
};

BlockCache& blockCache() {
    static BlockCache* cache = new BlockCache;  // outlives every static tensor
    return *cache;
}

// Gives the blocks back and trims the allocator on a thread of its own, a moment
// later: every page goes back to the system, which for the cache's ~100 MB takes
// milliseconds and holds up the process's other threads (unmapping and trimming
// stall their page faults), while the caller is on its way to paste a dictation's text.
constexpr auto kReleaseDelay = std::chrono::milliseconds(500);

void freeAll(std::vector<std::pair<size_t, void*>> blocks) {
    auto release = [](const std::vector<std::pair<size_t, void*>>& kept) {
        for (const auto& b : kept) std::free(b.second);
#ifdef __GLIBC__
        // glibc keeps freed memory in its arenas (one per thread that allocated); the
        // model calls ran on several threads.
        ::malloc_trim(0);
#endif
    };
    auto task = [release, kept = std::move(blocks)] { release(kept); };
    try {
        // The thread gets a copy of the task, so if starting it fails the original still holds the
        // list. Just one of the two runs, and each block is freed once.
        std::thread([task] {
            std::this_thread::sleep_for(kReleaseDelay);
            task();
        }).detach();
    } catch (const std::system_error&) {
        task();  // no thread to be had: here, then
    }
}

}  // namespace

void* allocateBlock(size_t bytes) {
    if (bytes == 0) return nullptr;
    // Leaves room for the rounding below, which could otherwise wrap to a small size.
    if (bytes > std::numeric_limits<size_t>::max() / 2) throw std::bad_alloc();
    const size_t rounded = roundedSize(bytes);
    if (rounded >= kCachedFrom)
        if (void* p = blockCache().take(rounded)) return p;
    const bool huge = bytes >= 2 * kHugePage;
    void* p = std::aligned_alloc(huge ? kHugePage : 64, rounded);
    if (!p) throw std::bad_alloc();
    if (huge) ::madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

// Needs the byte count that was given to allocateBlock: the rounded size is worked out again from
// it and becomes the key under which the block is reused.
void freeBlock(void* p, size_t bytes) {
    if (!p) return;
    const size_t rounded = roundedSize(bytes);
    if (rounded >= kCachedFrom && blockCache().keep(p, rounded)) return;
    std::free(p);
}

size_t keptBlockBytes() {
    std::lock_guard lock(blockCache().mutex);
    return blockCache().bytes;
}

}  // namespace detail

BlockReuse::BlockReuse() {
    auto& cache = detail::blockCache();
    std::lock_guard lock(cache.mutex);
    ++cache.calls;
}

BlockReuse::~BlockReuse() {
    auto& cache = detail::blockCache();
    std::vector<std::pair<size_t, void*>> released;
    bool release = false;
    {
        std::lock_guard lock(cache.mutex);
        // Scopes may overlap across threads, so only the one that brings the count to zero acts on
        // a postponed release.
        release = --cache.calls == 0 && cache.releaseAtEnd;
        if (release) released = cache.takeAll();
    }
    if (release) detail::freeAll(std::move(released));
}

void releaseKeptBlocks() {
    auto& cache = detail::blockCache();
    std::vector<std::pair<size_t, void*>> released;
    {
        std::lock_guard lock(cache.mutex);
        if (cache.calls > 0) {
            cache.releaseAtEnd = true;
            return;
        }
        released = cache.takeAll();
    }
    detail::freeAll(std::move(released));
}

BufferArena::BufferArena(size_t bytes) : capacity_(bytes) {
    if (bytes == 0) return;
    if (bytes > std::numeric_limits<size_t>::max() / 2) throw std::bad_alloc();
    // Only the allocation is rounded to 2 MB; capacity_ keeps the requested bytes, and take()
    // stops there.
    const size_t rounded = (bytes + detail::kHugePage - 1) / detail::kHugePage * detail::kHugePage;
    void* p = std::aligned_alloc(detail::kHugePage, rounded);
    if (!p) throw std::bad_alloc();
    ::madvise(p, rounded, MADV_HUGEPAGE);
    memory_ = std::shared_ptr<void>(p, [](void* q) { std::free(q); });
}

// The buffer is sized from shape_, not from the moved-out parameter. This relies on shape_ being
// declared, and so initialised, before buffer_.
Tensor::Tensor(Shape shape) : shape_(std::move(shape)), buffer_(elementCount(shape_)) {
    if (buffer_.size()) std::memset(buffer_.data(), 0, buffer_.size() * sizeof(float));
}

Tensor::Tensor(Shape shape, std::span<const float> values) : shape_(std::move(shape)), buffer_(elementCount(shape_)) {
    if (values.size() != buffer_.size())
        throw Error("tensor of shape " + shapeText(shape_) + " needs " + std::to_string(buffer_.size()) +
                    " values, got " + std::to_string(values.size()));
    if (!values.empty()) std::memcpy(buffer_.data(), values.data(), values.size() * sizeof(float));
}

Tensor Tensor::full(Shape shape, float value) {
    Tensor t = uninitialized(std::move(shape));
    std::fill(t.data(), t.data() + t.size(), value);
    return t;
}

Tensor Tensor::uninitialized(Shape shape) {
    Tensor t;
    // Counted first, because the move on the next line empties the parameter.
    t.buffer_ = FloatBuffer(elementCount(shape));
    t.shape_ = std::move(shape);
    return t;
}

int64_t Tensor::dim(int axis) const {
    int r = rank();
    // With rank 3, axis -1 becomes 2, while -4 becomes -1 and throws.
    if (axis < 0) axis += r;
    if (axis < 0 || axis >= r)
        throw Error("axis " + std::to_string(axis) + " out of range for shape " + shapeText(shape_));
    return shape_[static_cast<size_t>(axis)];
}

int64_t Tensor::rowSize() const {
    if (shape_.empty() || shape_[0] == 0) return 0;
    return static_cast<int64_t>(buffer_.size()) / shape_[0];
}

Shape Tensor::resolve(Shape shape) const {
    int inferred = -1;
    size_t known = 1;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == -1) {
            if (inferred >= 0) throw Error("reshape " + shapeText(shape) + " infers more than one dimension");
            inferred = static_cast<int>(i);
        } else {
            if (shape[i] < 0) throw Error("negative dimension in shape " + shapeText(shape));
            known *= static_cast<size_t>(shape[i]);
        }
    }
    if (inferred >= 0) {
        // Turning 24 values into [4, -1] gives a known product of 4 and infers 6. With a zero
        // among the known dimensions no single answer exists, so that throws, as a remainder does.
        if (known == 0 || size() % known != 0)
            throw Error("cannot reshape " + shapeText(shape_) + " to " + shapeText(shape));
        shape[static_cast<size_t>(inferred)] = static_cast<int64_t>(size() / known);
    }
    if (elementCount(shape) != size()) throw Error("cannot reshape " + shapeText(shape_) + " to " + shapeText(shape));
    return shape;
}

// Copies the values as well; the overload for temporaries keeps the buffer and changes just the
// shape.
Tensor Tensor::reshaped(Shape shape) const& {
    Tensor t = *this;
    t.shape_ = resolve(std::move(shape));
    return t;
}

Tensor Tensor::reshaped(Shape shape) && {
    shape_ = resolve(std::move(shape));
    return std::move(*this);
}

}  // namespace vocalet::runtime
