/*
 * Loads a zip archive of NumPy arrays into memory and hands them out by name. NpzFile::open walks
 * the archive once, gathers the bytes of each regular entry and gives them to parseNpy, which
 * checks the header against the data length and copies the elements in their stored type and
 * order. Conversion to float and reordering to C order wait until toTensor. Sizes read from the
 * file are checked before they serve as allocation sizes or offsets, and problems found surface as
 * Error.
 */
#include "runtime/npz_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <memory>

#include "base/error.h"

namespace vocalet::runtime {
namespace {

[[noreturn]] void fail(std::string_view label, const std::string& what) {
    throw Error("The array " + std::string(label) + " is not usable: " + what);
}

// Splits a descriptor such as '<f4' into the byte order '<' and the type code 'f4', which gives
// F32. Big-endian data gets its own message, except for one-byte types, where order has no
// meaning: '>i1' is I8. An unknown code returns nullopt, and the caller reports it with the full
// text.
std::optional<DType> dtypeFromDescr(std::string_view d, std::string_view label) {
    if (d.size() < 2) return std::nullopt;
    char order = d[0];
    std::string_view code = d.substr(1);
    if (order == '>' && code != "i1" && code != "u1" && code != "b1")
        fail(label, "big-endian arrays are not supported");
    if (order != '<' && order != '|' && order != '=' && order != '>') return std::nullopt;
    if (code == "f4") return DType::F32;
    if (code == "f8") return DType::F64;
    if (code == "f2") return DType::F16;
    if (code == "i1") return DType::I8;
    if (code == "i2") return DType::I16;
    if (code == "i4") return DType::I32;
    if (code == "i8") return DType::I64;
    if (code == "u1") return DType::U8;
    if (code == "u2") return DType::U16;
    if (code == "u4") return DType::U32;
    if (code == "u8") return DType::U64;
    if (code == "b1") return DType::Bool;
    return std::nullopt;
}

// The value text after 'key': in a header dict such as {'descr': '<f4', 'fortran_order': False, 'shape': (3, 4), }.
std::string_view dictValue(std::string_view header, std::string_view key, std::string_view label) {
    std::string quoted1(1, '\'');
    quoted1.append(key).push_back('\'');
    std::string quoted2(1, '"');
    quoted2.append(key).push_back('"');
    // This is a text search, not a dict parser: the first quoted match counts, in either quote
    // style. The result is a view into the header that runs on to the header's end, so the caller
    // must cut off its own value.
    size_t pos = header.find(quoted1);
    size_t keyLen = quoted1.size();
    if (pos == std::string_view::npos) pos = header.find(quoted2);
    if (pos == std::string_view::npos) fail(label, "the header has no '" + std::string(key) + "'");
    pos = header.find(':', pos + keyLen);
    if (pos == std::string_view::npos) fail(label, "the header is malformed");
    ++pos;
    while (pos < header.size() && std::isspace(static_cast<unsigned char>(header[pos]))) ++pos;
    return header.substr(pos);
}

// The step in the stored data from one index to the next along each dimension of
// an array stored in Fortran order: the product of the dimensions before it. The
// products are checked as elementCount checks the whole: an array with a zero
// dimension holds no elements, yet the dimensions before the zero may multiply
// past what an index can hold, and such a shape is refused with the same message.
Shape fortranStrides(const Shape& shape) {
    // For shape {3, 4, 2} the strides are {1, 3, 12}.
    Shape stride(shape.size());
    int64_t step = 1;
    for (size_t k = 0; k < shape.size(); ++k) {
        stride[k] = step;
        // The last dimension is not multiplied in, because no stride depends on it.
        if (k + 1 < shape.size() && __builtin_mul_overflow(step, shape[k], &step))
            throw Error("shape " + shapeText(shape) + " is too large");
    }
    return stride;
}

}  // namespace

NpyArray parseNpy(std::span<const std::byte> bytes, std::string_view label) {
    static const unsigned char magic[] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
    // Ten bytes cover the magic, two version bytes and the two-byte header length of version 1, so
    // the reads below stay in range.
    if (bytes.size() < 10 || std::memcmp(bytes.data(), magic, 6) != 0) fail(label, "it is not an .npy array");
    unsigned major = static_cast<unsigned char>(bytes[6]);
    size_t headerLen = 0, headerStart = 0;
    if (major == 1) {
        headerLen = static_cast<size_t>(bytes[8]) | (static_cast<size_t>(bytes[9]) << 8);
        headerStart = 10;
    } else if (major == 2 || major == 3) {
        if (bytes.size() < 12) fail(label, "the header is truncated");
        // The length is little-endian, so the loop starts at the highest byte, 11, and shifts down
        // to byte 8.
        for (int i = 3; i >= 0; --i) headerLen = (headerLen << 8) | static_cast<size_t>(bytes[8 + i]);
        headerStart = 12;
    } else {
        fail(label, "format version " + std::to_string(major) + " is not supported");
    }
    // Compared by subtraction, which cannot wrap because the size is already known to reach
    // headerStart; adding a huge headerLen could on a narrow size_t.
    if (headerLen > bytes.size() - headerStart) fail(label, "the header is truncated");
    std::string_view header(reinterpret_cast<const char*>(bytes.data()) + headerStart, headerLen);

    NpyArray array;
    std::string_view descr = dictValue(header, "descr", label);
    // A structured dtype is written as a list and starts with '[', so it ends here.
    if (descr.empty() || (descr[0] != '\'' && descr[0] != '"')) fail(label, "the dtype is not a simple type");
    size_t close = descr.find(descr[0], 1);
    if (close == std::string_view::npos) fail(label, "the header is malformed");
    std::string_view descrText = descr.substr(1, close - 1);
    auto dtype = dtypeFromDescr(descrText, label);
    if (!dtype) fail(label, "the dtype " + std::string(descrText) + " is not supported");
    array.dtype = *dtype;

    std::string_view fortran = dictValue(header, "fortran_order", label);
    // Only the start is compared, since the view also holds the rest of the header.
    if (fortran.starts_with("True")) {
        array.fortranOrder = true;
    } else if (!fortran.starts_with("False")) {
        fail(label, "fortran_order is malformed");
    }

    std::string_view shape = dictValue(header, "shape", label);
    if (shape.empty() || shape[0] != '(') fail(label, "the shape is malformed");
    size_t end = shape.find(')');
    if (end == std::string_view::npos) fail(label, "the shape is malformed");
    std::string_view dims = shape.substr(1, end - 1);
    size_t i = 0;
    // Commas and spaces are skipped alike: "3, 4" gives {3, 4}, the trailing comma of "3," adds
    // nothing, and "()" gives a shape without dimensions. A minus sign is not a digit and fails,
    // so dimensions are never negative.
    while (i < dims.size()) {
        while (i < dims.size() && (std::isspace(static_cast<unsigned char>(dims[i])) || dims[i] == ',')) ++i;
        if (i >= dims.size()) break;
        if (!std::isdigit(static_cast<unsigned char>(dims[i]))) fail(label, "the shape is malformed");
        uint64_t v = 0;
        while (i < dims.size() && std::isdigit(static_cast<unsigned char>(dims[i]))) {
            v = v * 10 + static_cast<uint64_t>(dims[i] - '0');
            // Tested after each digit, so v stays far below the point where v · 10 could overflow
            // 64 bits.
            if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) * 1024) fail(label, "the shape is too large");
            ++i;
        }
        array.shape.push_back(static_cast<int64_t>(v));
    }

    size_t elements = elementCount(array.shape);
    // The strides are dropped; computing them here makes an unusable shape fail on loading and not
    // later in toTensor.
    if (array.fortranOrder) (void)fortranStrides(array.shape);
    size_t itemSize = dtypeSize(array.dtype);
    size_t dataStart = headerStart + headerLen;
    // The division comes first, so that elements · itemSize in the second test cannot wrap around
    // to a small number. Bytes beyond the expected data are ignored.
    if (elements > (std::numeric_limits<size_t>::max() / itemSize) ||
        bytes.size() - dataStart < elements * itemSize)
        fail(label, "the data is truncated (" + std::to_string(bytes.size() - dataStart) + " bytes for shape " +
                        shapeText(array.shape) + ")");
    const std::byte* data = bytes.data() + dataStart;
    // A copy, so the array does not depend on the caller's buffer.
    array.data.assign(data, data + elements * itemSize);
    return array;
}

Tensor NpyArray::toTensor() const {
    Tensor t = Tensor::uninitialized(shape);
    size_t n = t.size();
    // With fewer than two dimensions both orders are the same, and the data converts straight into
    // the tensor.
    if (!fortranOrder || shape.size() < 2) {
        convertToFloat(dtype, data.data(), n, t.data());
        return t;
    }
    std::vector<float> column(n);
    convertToFloat(dtype, data.data(), n, column.data());
    // Walk the C-order index and find each element's Fortran-order position.
    const size_t rank = shape.size();
    Shape index(rank);
    const Shape fstride = fortranStrides(shape);
    // c counts in C order while index holds the matching coordinates. For shape {2, 3} the strides
    // are {1, 2}: c = 1 is (0, 1) and reads position 2, c = 3 is (1, 0) and reads position 1.
    for (size_t c = 0; c < n; ++c) {
        int64_t f = 0;
        for (size_t k = 0; k < rank; ++k) f += index[k] * fstride[k];
        t[c] = column[static_cast<size_t>(f)];
        // Advances like an odometer, last dimension first: after (0, 2) the 3 is reached, that
        // digit returns to 0 and the carry makes (1, 0).
        for (size_t k = rank; k-- > 0;) {
            if (++index[k] < shape[k]) break;
            index[k] = 0;
        }
    }
    return t;
}

// Reads and parses all arrays at once, so a single bad one makes the whole open fail.
NpzFile NpzFile::open(const std::filesystem::path& path) {
    NpzFile file;
    file.path_ = path;
    if (!std::filesystem::is_regular_file(path)) throw Error("The weight file " + path.string() + " is missing");
    // The deleter frees the reader on each way out, including the throws below.
    std::unique_ptr<archive, int (*)(archive*)> ar(archive_read_new(), archive_read_free);
    if (!ar) throw Error("cannot read " + path.string());
    archive_read_support_format_zip_seekable(ar.get());
    if (archive_read_open_filename(ar.get(), path.c_str(), 1 << 16) != ARCHIVE_OK)
        throw Error("The weight file " + path.string() + " is not a readable zip archive: " +
                    (archive_error_string(ar.get()) ? archive_error_string(ar.get()) : "unknown error"));
    const uintmax_t archiveSize = std::filesystem::file_size(path);
    archive_entry* entry = nullptr;
    for (;;) {
        int rc = archive_read_next_header(ar.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // A warning still leaves a readable entry, so only worse results stop the load.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            throw Error("The weight file " + path.string() + " is damaged: " +
                        (archive_error_string(ar.get()) ? archive_error_string(ar.get()) : "unknown error"));
        const char* entryName = archive_entry_pathname(entry);
        std::string name = entryName ? entryName : "";
        if (archive_entry_filetype(entry) != AE_IFREG) continue;
        std::vector<std::byte> content;
        // The size an entry declares is checked against what the archive can hold
        // (deflate expands at most 1032-fold) before anything is allocated for it.
        const bool sized = archive_entry_size_is_set(entry);
        const int64_t declared = sized ? archive_entry_size(entry) : 0;
        // For a 1000-byte archive, 1033032 declared bytes give 1001 and are refused. The division
        // avoids the overflow that multiplying archiveSize could cause.
        if (sized && (declared < 0 || static_cast<uintmax_t>(declared) / 1032 > archiveSize))
            throw Error("The weight file " + path.string() + " is damaged: '" + name + "' declares " +
                        std::to_string(declared) + " bytes, more than the " + std::to_string(archiveSize) +
                        "-byte archive can hold");
        // Reserves no more than the archive's own size on the strength of a declaration; a
        // compressed entry that is larger grows as its data arrives.
        if (declared > 0) content.reserve(static_cast<size_t>(std::min<uintmax_t>(static_cast<uintmax_t>(declared), archiveSize)));
        std::byte buffer[1 << 16];
        for (;;) {
            la_ssize_t n = archive_read_data(ar.get(), buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0)
                throw Error("The weight file " + path.string() + " is damaged in '" + name + "': " +
                            (archive_error_string(ar.get()) ? archive_error_string(ar.get()) : "unknown error"));
            // Checked before the insert, so content never exceeds the declared size.
            if (sized && content.size() + static_cast<size_t>(n) > static_cast<size_t>(declared))
                throw Error("The weight file " + path.string() + " is damaged in '" + name + "': more data than declared");
            content.insert(content.end(), buffer, buffer + n);
        }
        // Asks the entry again instead of using sized, so that a size set only while the data was
        // read is compared too.
        if (archive_entry_size_is_set(entry) && static_cast<int64_t>(content.size()) != archive_entry_size(entry))
            throw Error("The weight file " + path.string() + " is truncated in '" + name + "'");
        std::string key = name;
        // The length test keeps an entry called just ".npy" from ending up with an empty key.
        if (key.size() > 4 && key.ends_with(".npy")) key.resize(key.size() - 4);
        // A later entry with the same key replaces the earlier one. The label reads like
        // "model.npz:bias.npy", so errors name both the archive and the entry.
        file.arrays_[key] = parseNpy(content, path.filename().string() + ":" + name);
    }
    return file;
}

// The names come without the ".npy" that open() cut off, which is the form array() looks up.
std::vector<std::string> NpzFile::names() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : arrays_) out.push_back(k);
    return out;
}

// The reference points into this object's own storage, so it must not outlive the NpzFile.
const NpyArray& NpzFile::array(const std::string& name) const {
    auto it = arrays_.find(name);
    if (it == arrays_.end()) throw Error("The weight file " + path_.string() + " has no array '" + name + "'");
    return it->second;
}

}  // namespace vocalet::runtime
