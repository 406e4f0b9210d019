#pragma once
// safetensors weight files: an 8-byte little-endian header size N, N bytes of JSON
// naming each tensor's dtype, shape and [begin, end) byte range in the data that
// follows, then the data. The reader maps the file (and keeps it open to read large
// tensors directly) and checks every range, shape
// and dtype against the file before any tensor is used.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "runtime/dtype.h"
#include "runtime/tensor.h"

namespace vocalet::runtime {

struct TensorInfo {
    std::string name;
    DType dtype = DType::F32;
    Shape shape;
    uint64_t offset = 0;    // from the start of the file
    uint64_t byteSize = 0;
    size_t elements() const { return elementCount(shape); }
};

class SafetensorsFile {
public:
    // Maps and validates the file; throws vocalet::Error naming the file and the fault.
    static SafetensorsFile open(const std::filesystem::path& path);

    SafetensorsFile(SafetensorsFile&&) noexcept;
    SafetensorsFile& operator=(SafetensorsFile&&) noexcept;
    ~SafetensorsFile();

    const std::filesystem::path& path() const { return path_; }
    const std::map<std::string, std::string>& metadata() const { return metadata_; }
    // In the order of their data in the file.
    const std::vector<TensorInfo>& tensors() const { return tensors_; }
    const TensorInfo* find(const std::string& name) const;
    // Throws vocalet::Error when the tensor is missing.
    const TensorInfo& info(const std::string& name) const;
    bool contains(const std::string& name) const { return find(name) != nullptr; }

    std::span<const std::byte> bytes(const TensorInfo& info) const;
    // Bytes [from, from + to.size()) of the tensor's data, read from the file into `to`
    // (from any thread): large tensors copied into fresh memory through the mapping
    // cost a page fault for every 4 KB on both sides. Throws vocalet::Error when the
    // range lies outside the tensor or the file cannot be read.
    void read(const TensorInfo& info, size_t from, std::span<std::byte> to) const;
    // Any numeric dtype converted to float32, in the tensor's shape.
    Tensor toTensor(const std::string& name) const;
    // Throws vocalet::Error naming the tensor when a value is NaN or infinite.
    Tensor toTensor(const TensorInfo& info) const;
    // The same, none when a value is NaN or infinite (found while converting).
    std::optional<Tensor> toFiniteTensor(const TensorInfo& info) const;
    // Hands the tensor's pages back to the kernel once its values have been copied
    // (they are read again from the file if used later).
    void release(const TensorInfo& info) const;

private:
    SafetensorsFile() = default;
    std::filesystem::path path_;
    const std::byte* map_ = nullptr;
    size_t size_ = 0;
    int fd_ = -1;
    std::map<std::string, std::string> metadata_;
    std::vector<TensorInfo> tensors_;
    std::map<std::string, size_t> index_;
};

// Writes safetensors files, streaming each tensor's bytes so that large files need
// little memory. The file appears under its name only once it is complete.
class SafetensorsWriter {
public:
    using Fill = std::function<void(std::span<std::byte>)>;

    void setMetadata(std::string key, std::string value);
    // `fill` writes exactly elements × dtypeSize bytes when the file is written.
    void add(std::string name, DType dtype, Shape shape, Fill fill);
    // Float values stored as F32, F16 or BF16.
    void addFloats(std::string name, Shape shape, std::vector<float> values, DType dtype = DType::F32);
    // Raw little-endian bytes (their count is checked against the shape when written).
    void addBytes(std::string name, DType dtype, Shape shape, std::string bytes);
    bool contains(const std::string& name) const;
    void remove(const std::string& name);
    // Names, dtypes and shapes in the order they will be written.
    std::vector<TensorInfo> entries() const;

    // Throws vocalet::Error on an I/O failure, leaving no partial file behind.
    void write(const std::filesystem::path& path) const;

private:
    struct Entry {
        std::string name;
        DType dtype;
        Shape shape;
        Fill fill;
    };
    std::map<std::string, std::string> metadata_;
    std::vector<Entry> entries_;
};

}  // namespace vocalet::runtime
