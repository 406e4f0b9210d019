#pragma once
// Float32 tensors of the array layer: a shape and a contiguous, row-major,
// 64-byte aligned buffer of values.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

namespace vocalet::runtime {

using Shape = std::vector<int64_t>;

// "[2, 3]"
std::string shapeText(const Shape& shape);
// Product of the dimensions; throws vocalet::Error on a negative dimension or overflow.
size_t elementCount(const Shape& shape);

// An uninitialised, 64-byte aligned block of values. Blocks of several megabytes are
// placed on transparent huge pages where the system allows it (fewer page faults
// when weights load, fewer TLB misses in products). Blocks of 64 KB and more that
// a model call frees (while a BlockReuse lives) are kept for the next block of the
// same size: a model call allocates the same sizes as the last, often from another
// thread, and memory fresh from the system costs a page fault for every page.
// Blocks freed outside model calls, a released model's weights among them, go back
// at once.
namespace detail {
void* allocateBlock(size_t bytes);
void freeBlock(void* p, size_t bytes);
// The bytes held in kept blocks.
size_t keptBlockBytes();
}  // namespace detail

// Marks a model call: while one lives on any thread, freed large blocks are kept.
class BlockReuse {
public:
    BlockReuse();
    ~BlockReuse();
    BlockReuse(const BlockReuse&) = delete;
    BlockReuse& operator=(const BlockReuse&) = delete;
};

// Gives the kept blocks back to the system, and the memory the allocator holds
// free (on a thread of its own, so the caller does not wait for it). While a model
// call runs, this waits for the last one to end (it keeps reusing its blocks) and
// happens then.
void releaseKeptBlocks();

class BufferArena;

template <class T>
class AlignedBuffer {
public:
    AlignedBuffer() = default;
    explicit AlignedBuffer(size_t count)
        : data_(static_cast<T*>(detail::allocateBlock(count * sizeof(T))), Free{count * sizeof(T), nullptr}),
          size_(count) {}
    AlignedBuffer(const AlignedBuffer& other) : AlignedBuffer(other.size_) {
        if (size_) std::memcpy(data_.get(), other.data_.get(), size_ * sizeof(T));
    }
    AlignedBuffer& operator=(const AlignedBuffer& other) {
        if (this != &other) *this = AlignedBuffer(other);
        return *this;
    }
    AlignedBuffer(AlignedBuffer&&) noexcept = default;
    AlignedBuffer& operator=(AlignedBuffer&&) noexcept = default;

    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    size_t size() const { return size_; }

private:
    friend class BufferArena;
    // A block of an arena: it goes with the arena's last buffer.
    AlignedBuffer(T* data, size_t count, std::shared_ptr<void> arena)
        : data_(data, Free{count * sizeof(T), std::move(arena)}), size_(count) {}

    struct Free {
        size_t bytes = 0;
        std::shared_ptr<void> arena;  // set when the block lies in an arena's memory
        void operator()(T* p) const {
            if (!arena) detail::freeBlock(p, bytes);
        }
    };
    std::unique_ptr<T[], Free> data_;
    size_t size_ = 0;
};

using FloatBuffer = AlignedBuffer<float>;

// One allocation that many buffers are cut from, 64-byte aligned each, placed on
// transparent huge pages where the system allows it: buffers that are filled at once
// (a model's weights read back from a file) then cost a page fault for every 2 MB
// instead of every 4 KB of them, and their products fewer TLB misses. The memory goes
// when the arena and the last buffer cut from it have gone.
class BufferArena {
public:
    explicit BufferArena(size_t bytes);
    // What `count` values of `valueBytes` bytes take in an arena.
    static size_t bytesFor(size_t count, size_t valueBytes) { return (count * valueBytes + 63) / 64 * 64; }
    // Whether `count` values of `valueBytes` bytes still fit.
    bool holds(size_t count, size_t valueBytes) const { return bytesFor(count, valueBytes) <= capacity_ - used_; }
    // The next `count` values, uninitialised. Throws std::bad_alloc past the arena's end.
    template <class T>
    AlignedBuffer<T> take(size_t count) {
        const size_t bytes = bytesFor(count, sizeof(T));
        if (count == 0) return {};
        if (bytes > capacity_ - used_) throw std::bad_alloc();
        T* data = reinterpret_cast<T*>(static_cast<std::byte*>(memory_.get()) + used_);
        used_ += bytes;
        return AlignedBuffer<T>(data, count, memory_);
    }

private:
    std::shared_ptr<void> memory_;
    size_t capacity_ = 0, used_ = 0;
};

class Tensor {
public:
    Tensor() = default;
    // Zero-filled.
    explicit Tensor(Shape shape);
    Tensor(std::initializer_list<int64_t> shape) : Tensor(Shape(shape)) {}
    // Takes the values in row-major order; their count must match the shape.
    Tensor(Shape shape, std::span<const float> values);

    static Tensor zeros(Shape shape) { return Tensor(std::move(shape)); }
    static Tensor full(Shape shape, float value);
    // Values left uninitialised, for outputs that are written whole.
    static Tensor uninitialized(Shape shape);

    const Shape& shape() const { return shape_; }
    int rank() const { return static_cast<int>(shape_.size()); }
    // Negative axes count from the end.
    int64_t dim(int axis) const;
    size_t size() const { return buffer_.size(); }
    bool empty() const { return buffer_.size() == 0; }

    float* data() { return buffer_.data(); }
    const float* data() const { return buffer_.data(); }
    std::span<float> values() { return {buffer_.data(), buffer_.size()}; }
    std::span<const float> values() const { return {buffer_.data(), buffer_.size()}; }
    float& operator[](size_t i) { return buffer_.data()[i]; }
    float operator[](size_t i) const { return buffer_.data()[i]; }
    // Element of a rank-2 tensor.
    float& at(int64_t row, int64_t col) { return buffer_.data()[row * shape_[1] + col]; }
    float at(int64_t row, int64_t col) const { return buffer_.data()[row * shape_[1] + col]; }
    // Start of row `row` of a tensor seen as [dim(0), rest].
    float* row(int64_t row) { return buffer_.data() + row * rowSize(); }
    const float* row(int64_t row) const { return buffer_.data() + row * rowSize(); }
    int64_t rowSize() const;

    // Same values under another shape of the same element count (-1 infers one dimension).
    Tensor reshaped(Shape shape) const&;
    Tensor reshaped(Shape shape) &&;

private:
    Shape resolve(Shape shape) const;
    Shape shape_;
    FloatBuffer buffer_;
};

}  // namespace vocalet::runtime
