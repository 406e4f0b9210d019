/*
 * Reads and writes safetensors files: an 8-byte little-endian header length, a JSON header, then
 * the tensors' bytes. Opening maps the whole file and checks every header entry against the file's
 * size before the table of tensors is used, so later lookups, views and conversions rely on
 * offsets already checked. Tensor data is reached through the mapping or, in read, through the
 * file descriptor; the object owns both and passes them on when moved. The writer only collects
 * entries with callbacks; write lays out the header, asks each callback for its bytes in turn, and
 * renames a temporary file into place at the end.
 */
#include "runtime/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/file_util.h"
#include "base/json.h"
#include "runtime/compute_pool.h"

namespace vocalet::runtime {
namespace {

// A longer header is refused before any JSON is parsed, so a file of another kind, whose first 8
// bytes read as a huge number, fails early.
constexpr uint64_t kMaxHeaderBytes = 100u * 1024u * 1024u;

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what) {
    throw Error("The weight file " + path.string() + " is not usable: " + what);
}

// An empty shape gives 1, the single value of a scalar, and a zero dimension gives 0.
uint64_t checkedElements(const std::filesystem::path& path, const std::string& name, const Shape& shape) {
    uint64_t n = 1;
    for (int64_t d : shape) {
        if (d < 0) fail(path, "tensor '" + name + "' has a negative dimension");
        // Tests by division before multiplying, so the product cannot wrap: with n = 2^40 and d =
        // 2^30 the limit is 2^34 − 1, and the shape is refused. Zero is left out because it cannot
        // be a divisor.
        if (d != 0 && n > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(d))
            fail(path, "tensor '" + name + "' is too large");
        n *= static_cast<uint64_t>(d);
    }
    return n;
}

}  // namespace

SafetensorsFile SafetensorsFile::open(const std::filesystem::path& path) {
    SafetensorsFile file;
    file.path_ = path;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, since building the message could change errno.
        int err = errno;
        if (err == ENOENT) throw Error("The weight file " + path.string() + " is missing");
        throw Error("The weight file " + path.string() + " cannot be opened: " + errnoText(err));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fail(path, "it is not a regular file");
    }
    size_t size = static_cast<size_t>(st.st_size);
    // Eight bytes are needed for the length field, and size − 8 further down relies on this check.
    // It also keeps an empty file from mmap, which rejects a length of zero.
    if (size < 8) {
        ::close(fd);
        fail(path, "the file is truncated (" + std::to_string(size) + " bytes, no header)");
    }
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // Taken before close, which may overwrite errno.
    int mapErr = errno;
    if (map == MAP_FAILED) {
        ::close(fd);
        throw Error("The weight file " + path.string() + " cannot be mapped: " + errnoText(mapErr));
    }
    // From here on the object owns the descriptor and the mapping, so a failure below releases
    // both through the destructor. The branches above had to close the descriptor themselves.
    file.fd_ = fd;
    file.map_ = static_cast<const std::byte*>(map);
    file.size_ = size;

    uint64_t headerSize = 0;
    // Builds the number from the highest byte down, whatever the host's byte order: bytes 16, 1
    // and six zeros give 1 · 256 + 16 = 272.
    for (int i = 7; i >= 0; --i) headerSize = (headerSize << 8) | static_cast<uint8_t>(file.map_[i]);
    if (headerSize == 0 || headerSize > kMaxHeaderBytes)
        fail(path, "the header size " + std::to_string(headerSize) + " is not plausible");
    // Ensures that dataStart is at most size, so that dataSize cannot wrap below zero.
    if (headerSize > size - 8)
        fail(path, "the file is truncated (header of " + std::to_string(headerSize) + " bytes, file of " +
                       std::to_string(size) + " bytes)");
    const char* headerText = reinterpret_cast<const char*>(file.map_ + 8);
    // The text is parsed in place from the mapping; it has no terminator, so its length has to be
    // passed along.
    nlohmann::json header = parseJsonOrDiscarded(std::string_view(headerText, headerSize));
    if (header.is_discarded() || !header.is_object()) fail(path, "the header is not a JSON object");

    const uint64_t dataStart = 8 + headerSize;
    const uint64_t dataSize = size - dataStart;
    for (auto it = header.begin(); it != header.end(); ++it) {
        const std::string& name = it.key();
        const nlohmann::json& value = it.value();
        // This key holds string pairs about the file rather than a tensor; one value that is not a
        // string makes the whole file unusable.
        if (name == "__metadata__") {
            if (!value.is_object()) fail(path, "__metadata__ is not an object");
            for (auto m = value.begin(); m != value.end(); ++m) {
                if (!m.value().is_string()) fail(path, "__metadata__ value '" + m.key() + "' is not a string");
                file.metadata_[m.key()] = m.value().get<std::string>();
            }
            continue;
        }
        if (!value.is_object()) fail(path, "entry '" + name + "' is not an object");
        auto dt = value.find("dtype");
        auto sh = value.find("shape");
        auto off = value.find("data_offsets");
        if (dt == value.end() || !dt->is_string()) fail(path, "tensor '" + name + "' has no dtype");
        auto dtype = dtypeFromName(dt->get<std::string>());
        if (!dtype) fail(path, "tensor '" + name + "' has the unknown dtype " + dt->get<std::string>());
        if (sh == value.end() || !sh->is_array()) fail(path, "tensor '" + name + "' has no shape");
        TensorInfo info;
        info.name = name;
        info.dtype = *dtype;
        for (const auto& d : *sh) {
            // A negative or fractional number is not an unsigned JSON number and is refused, as is
            // one too large for the int64_t dimensions.
            if (!d.is_number_unsigned() || d.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                fail(path, "tensor '" + name + "' has an invalid shape");
            info.shape.push_back(static_cast<int64_t>(d.get<uint64_t>()));
        }
        if (off == value.end() || !off->is_array() || off->size() != 2 || !(*off)[0].is_number_unsigned() ||
            !(*off)[1].is_number_unsigned())
            fail(path, "tensor '" + name + "' has invalid data_offsets");
        // Offsets count from the start of the data area. With begin ≤ end ≤ dataSize established
        // first, the subtraction and the additions below cannot wrap.
        uint64_t begin = (*off)[0].get<uint64_t>(), end = (*off)[1].get<uint64_t>();
        if (begin > end) fail(path, "tensor '" + name + "' has data_offsets that end before they begin");
        if (end > dataSize)
            fail(path, "the file is truncated (tensor '" + name + "' ends at data byte " + std::to_string(end) +
                           ", the file holds " + std::to_string(dataSize) + ")");
        uint64_t elements = checkedElements(path, name, info.shape);
        uint64_t itemSize = dtypeSize(info.dtype);
        // The byte range has to match the shape exactly: float32 of shape [2, 3] needs 24 bytes,
        // so offsets 16 and 40 pass while 16 and 44 do not. The division comes first so that the
        // product cannot overflow.
        if (elements > std::numeric_limits<uint64_t>::max() / itemSize || elements * itemSize != end - begin)
            fail(path, "tensor '" + name + "' has " + std::to_string(end - begin) + " bytes for shape " +
                           shapeText(info.shape) + " of " + std::string(dtypeName(info.dtype)));
        // Stored relative to the start of the file, so it serves both the mapping and reads
        // through the descriptor.
        info.offset = dataStart + begin;
        info.byteSize = end - begin;
        file.tensors_.push_back(std::move(info));
    }
    std::sort(file.tensors_.begin(), file.tensors_.end(),
              [](const TensorInfo& a, const TensorInfo& b) { return a.offset < b.offset; });
    // Once sorted by offset, comparing neighbours is enough: if each tensor starts at or after the
    // end of the one before, no two overlap. Gaps between tensors are accepted.
    for (size_t i = 1; i < file.tensors_.size(); ++i) {
        const auto& prev = file.tensors_[i - 1];
        const auto& cur = file.tensors_[i];
        if (cur.offset < prev.offset + prev.byteSize)
            fail(path, "tensors '" + prev.name + "' and '" + cur.name + "' overlap");
    }
    // Filled only after sorting, because the index stores positions in tensors_; reordering the
    // vector later would make it point at the wrong tensors.
    for (size_t i = 0; i < file.tensors_.size(); ++i) file.index_[file.tensors_[i].name] = i;
    return file;
}

// Assignment releases whatever it finds in this object, so this needs map_ and fd_ to start out as
// null and −1.
SafetensorsFile::SafetensorsFile(SafetensorsFile&& other) noexcept { *this = std::move(other); }

SafetensorsFile& SafetensorsFile::operator=(SafetensorsFile&& other) noexcept {
    if (this != &other) {
        if (map_) ::munmap(const_cast<std::byte*>(map_), size_);
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        // The exchanges leave the other object with nothing to release, so the mapping and
        // descriptor are freed once. The mapping keeps its address, so views from bytes stay valid
        // under the new owner.
        map_ = std::exchange(other.map_, nullptr);
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
        metadata_ = std::move(other.metadata_);
        tensors_ = std::move(other.tensors_);
        index_ = std::move(other.index_);
    }
    return *this;
}

SafetensorsFile::~SafetensorsFile() {
    // Spans handed out by bytes point into this mapping and must not be used after it is gone.
    if (map_) ::munmap(const_cast<std::byte*>(map_), size_);
    if (fd_ >= 0) ::close(fd_);
}

// Returns null for an unknown name. The pointer refers to an element of tensors_, so it must not
// outlive this object.
const TensorInfo* SafetensorsFile::find(const std::string& name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &tensors_[it->second];
}

const TensorInfo& SafetensorsFile::info(const std::string& name) const {
    const TensorInfo* t = find(name);
    if (!t) throw Error("The weight file " + path_.string() + " has no tensor '" + name + "'");
    return *t;
}

// Nothing is checked here: info has to come from this file, whose offsets open has verified. The
// view borrows the mapping and copies nothing.
std::span<const std::byte> SafetensorsFile::bytes(const TensorInfo& info) const {
    return {map_ + info.offset, static_cast<size_t>(info.byteSize)};
}

void SafetensorsFile::read(const TensorInfo& info, size_t from, std::span<std::byte> to) const {
    // Comparing with what remains after from avoids an overflowing sum: in a 24-byte tensor, 8
    // bytes from 20 are refused because only 4 remain. An empty read at the very end passes.
    if (from > info.byteSize || to.size() > info.byteSize - from)
        throw Error("The weight file " + path_.string() + ": bytes " + std::to_string(from) + " to " +
                    std::to_string(from + to.size()) + " lie outside the tensor \"" + info.name + "\"");
    // Goes through the descriptor at an absolute offset, into the caller's memory, instead of
    // touching the mapping. A failure with errno at zero is reported as a file that ends early.
    if (!readAllAt(fd_, to.data(), to.size(), info.offset + from))
        throw Error("The weight file " + path_.string() + " cannot be read: " +
                    (errno ? errnoText(errno) : std::string("it ends early")));
}

Tensor SafetensorsFile::toTensor(const std::string& name) const { return toTensor(info(name)); }

// The throwing form of toFiniteTensor, for callers that have no other use for a tensor with NaN or
// infinity.
Tensor SafetensorsFile::toTensor(const TensorInfo& info) const {
    auto t = toFiniteTensor(info);
    if (!t)
        throw Error("The weight file " + path_.string() + " cannot be used: the tensor \"" + info.name +
                    "\" holds a value that is not finite (NaN or infinity)");
    return std::move(*t);
}

std::optional<Tensor> SafetensorsFile::toFiniteTensor(const TensorInfo& info) const {
    Tensor t = Tensor::uninitialized(info.shape);
    const size_t item = dtypeSize(info.dtype);
    // Shared by all slices, which only ever set it to false, so the order in which they finish
    // does not matter.
    std::atomic<bool> finite{true};
    // Large tensors convert in slices over the compute pool (page faults included);
    // each slice is checked while it is still in cache.
    parallelFor(t.size(), size_t{1} << 18, [&](size_t b, size_t e) {
        float* out = t.data() + b;
        // Slices are counted in elements, so the source offset is scaled by the item size: in a
        // 2-byte type, element 262144 starts 524288 bytes into the tensor.
        convertToFloat(info.dtype, map_ + info.offset + b * item, e - b, out);
        bool ok = true;
        // The check runs on the converted floats, so a float64 value too large for float32 counts
        // as not finite if it converts to infinity.
        for (size_t i = 0; i < e - b; ++i) ok &= std::isfinite(out[i]);
        if (!ok) finite.store(false, std::memory_order_relaxed);
    });
    if (!finite.load()) return std::nullopt;
    return t;
}

// Lets the kernel drop the tensor's pages from memory. madvise needs a page-aligned start, so
// begin is rounded down: with 4096-byte pages, offset 10000 and 5000 bytes give the range 8192 to
// 15000. Neighbours on a shared page lose it too, but the read-only mapping loads it from the file
// again on the next access.
void SafetensorsFile::release(const TensorInfo& info) const {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_t begin = static_cast<size_t>(info.offset) / page * page;
    size_t end = std::min(size_, static_cast<size_t>(info.offset + info.byteSize));
    if (end > begin) ::madvise(const_cast<std::byte*>(map_) + begin, end - begin, MADV_DONTNEED);
}

// ---- writer ----

void SafetensorsWriter::setMetadata(std::string key, std::string value) { metadata_[std::move(key)] = std::move(value); }

// A second entry of the same name replaces the first and moves to the end, so names stay unique in
// the header.
void SafetensorsWriter::add(std::string name, DType dtype, Shape shape, Fill fill) {
    remove(name);
    entries_.push_back({std::move(name), dtype, std::move(shape), std::move(fill)});
}

void SafetensorsWriter::addFloats(std::string name, Shape shape, std::vector<float> values, DType dtype) {
    if (values.size() != elementCount(shape))
        throw Error("tensor '" + name + "' of shape " + shapeText(shape) + " given " + std::to_string(values.size()) +
                    " values");
    // The callback below writes items of 4 or 2 bytes only, which is why float64 is turned away.
    if (!isFloatType(dtype) || dtype == DType::F64) throw Error("tensor '" + name + "': not a float32/16 dtype");
    // The values are held by a shared pointer, so copies of the callback share one array;
    // conversion to the stored type waits until write runs it.
    auto shared = std::make_shared<std::vector<float>>(std::move(values));
    add(std::move(name), dtype, std::move(shape), [shared, dtype](std::span<std::byte> out) {
        const auto& v = *shared;
        for (size_t i = 0; i < v.size(); ++i) {
            if (dtype == DType::F32) {
                std::memcpy(out.data() + 4 * i, &v[i], 4);
            } else {
                uint16_t h = dtype == DType::BF16 ? floatToBf16(v[i]) : floatToF16(v[i]);
                std::memcpy(out.data() + 2 * i, &h, 2);
            }
        }
    });
}

void SafetensorsWriter::addBytes(std::string name, DType dtype, Shape shape, std::string bytes) {
    auto shared = std::make_shared<std::string>(std::move(bytes));
    // The name is moved into add below, so the error message needs its own copy.
    std::string label = name;
    add(std::move(name), dtype, std::move(shape), [shared, label](std::span<std::byte> out) {
        // The length is compared only when write runs the callback, so a mismatch surfaces there
        // and not in addBytes.
        if (shared->size() != out.size())
            throw Error("tensor '" + label + "' given " + std::to_string(shared->size()) + " bytes for " +
                        std::to_string(out.size()));
        std::memcpy(out.data(), shared->data(), out.size());
    });
}

bool SafetensorsWriter::contains(const std::string& name) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; });
}

// Leaves the offsets unset, since positions in the file are fixed only by write.
std::vector<TensorInfo> SafetensorsWriter::entries() const {
    std::vector<TensorInfo> out;
    for (const auto& e : entries_) {
        TensorInfo info;
        info.name = e.name;
        info.dtype = e.dtype;
        info.shape = e.shape;
        info.byteSize = elementCount(e.shape) * dtypeSize(e.dtype);
        out.push_back(std::move(info));
    }
    return out;
}

void SafetensorsWriter::remove(const std::string& name) {
    std::erase_if(entries_, [&](const Entry& e) { return e.name == name; });
}

void SafetensorsWriter::write(const std::filesystem::path& path) const {
    nlohmann::ordered_json header = nlohmann::ordered_json::object();
    if (!metadata_.empty()) {
        nlohmann::ordered_json meta = nlohmann::ordered_json::object();
        for (const auto& [k, v] : metadata_) meta[k] = v;
        header["__metadata__"] = meta;
    }
    // Tensors follow one another without gaps, in the order of the entries: sizes of 24 and 10
    // bytes give the offsets 0 to 24 and 24 to 34. The data loop below must keep the same order
    // and sizes.
    uint64_t offset = 0;
    std::vector<uint64_t> sizes;
    for (const auto& e : entries_) {
        uint64_t bytes = elementCount(e.shape) * dtypeSize(e.dtype);
        header[e.name] = {{"dtype", std::string(dtypeName(e.dtype))},
                          {"shape", e.shape},
                          {"data_offsets", {offset, offset + bytes}}};
        offset += bytes;
        sizes.push_back(bytes);
    }
    // Spaces, which JSON allows at the end, pad the header to a multiple of 8: 61 characters
    // become 64. With the 8-byte length in front, the data then starts at a multiple of 8, and the
    // stored length includes the padding.
    std::string text = header.dump();
    while (text.size() % 8 != 0) text.push_back(' ');

    // Everything goes to a neighbouring temporary file first, so a file already at path stays as
    // it was until the rename, and a failed write does not replace it.
    std::filesystem::path tmp = path;
    tmp += ".partial";
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw Error("cannot write " + tmp.string());
    // A stream stays in its failed state, so one check covers all the writes since the last. The
    // temporary file is closed and removed before the error is thrown.
    auto check = [&] {
        if (!out) {
            out.close();
            std::error_code ec;
            std::filesystem::remove(tmp, ec);
            throw Error("cannot write " + path.string());
        }
    };
    unsigned char sizeBytes[8];
    for (int i = 0; i < 8; ++i) sizeBytes[i] = static_cast<unsigned char>((text.size() >> (8 * i)) & 0xFF);
    out.write(reinterpret_cast<const char*>(sizeBytes), 8);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    check();
    std::vector<std::byte> buffer;
    for (size_t i = 0; i < entries_.size(); ++i) {
        // One buffer serves every tensor in turn, so memory follows the largest and not the sum.
        // It is zeroed to the exact size first, so an entry without a callback is written as
        // zeros.
        buffer.assign(static_cast<size_t>(sizes[i]), std::byte{0});
        try {
            if (entries_[i].fill) entries_[i].fill(buffer);
        } catch (...) {
            // A callback may throw, as the one from addBytes does on a wrong length; the temporary
            // file is removed and the same exception passed on.
            out.close();
            std::error_code ec;
            std::filesystem::remove(tmp, ec);
            throw;
        }
        out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
        check();
    }
    // Closing flushes what is still buffered, so a full disk may show only now; the check has to
    // come after it and before the rename.
    out.close();
    check();
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        throw Error("cannot write " + path.string());
    }
}

}  // namespace vocalet::runtime
