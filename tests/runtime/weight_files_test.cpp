// safetensors and npz readers: round trips through every dtype, and a clear error for
// each kind of damaged file.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "base/error.h"
#include "runtime/npz_reader.h"
#include "runtime/safetensors.h"
#include "support/temp_dir.h"

namespace vocalet::runtime {
namespace {

using vocalet::testing::TempDir;

// Appends the in-memory bytes of the values in host order, with no conversion. The readers'
// formats store numbers little-endian, so the results match file data on a little-endian host:
// rawBytes<uint16_t>({0x3C00}) gives the bytes 00 3C. T has to be spelled out where its width
// matters, since it decides how many bytes each value adds.
template <class T>
std::string rawBytes(std::initializer_list<T> values) {
    std::string s;
    for (T v : values) s.append(reinterpret_cast<const char*>(&v), sizeof v);
    return s;
}

// Opens the file and hands back the text of the Error it raises. If the open succeeds, the test is
// marked failed but goes on, and the empty string returned makes the caller's search for the
// expected words fail as well. An exception of another type is not caught here and ends the test.
std::string expectLoadError(const std::filesystem::path& file) {
    try {
        SafetensorsFile::open(file);
    } catch (const Error& e) {
        return e.what();
    }
    ADD_FAILURE() << "no error for " << file;
    return {};
}

// A file from a raw header text and data bytes.
std::filesystem::path writeRaw(const TempDir& dir, const std::string& name, const std::string& header,
                               const std::string& data, int64_t headerSizeOverride = -1) {
    // A negative override means "use the true length"; 0 is a real override, which the zero header
    // size case depends on. A false length leaves the header and data bytes themselves unchanged.
    uint64_t n = headerSizeOverride >= 0 ? static_cast<uint64_t>(headerSizeOverride) : header.size();
    // The format opens with the header length as a 64-bit little-endian integer, directly followed
    // by the JSON text and then the data.
    std::string bytes(reinterpret_cast<const char*>(&n), 8);
    return dir.write(name, bytes + header + data);
}

// Writes tensors through both writer entry points, addFloats (which converts to the given dtype)
// and addBytes (which takes finished bytes), then reopens the file and compares dtype, shape and
// float values.
TEST(Safetensors, RoundTripsEveryDtypeAndTheMetadata) {
    TempDir dir;
    SafetensorsWriter w;
    w.setMetadata("format", "mlx");
    w.addFloats("f32", {2, 3}, {1.5f, -2, 0, 3.25f, 1e-3f, -7});
    w.addFloats("bf16", {3}, {1.0f, -2.5f, 1000.0f}, DType::BF16);
    // -65504 is the half-precision finite limit. 1e-6 lies in the subnormal range, where values
    // are multiples of 2^-24: 1e-6 / 5.96e-8 is about 16.8, so it is stored as 17 steps and reads
    // back as 1.013279e-06, the value in the table below.
    w.addFloats("f16", {2, 2}, {0.5f, -65504.0f, 1e-6f, 3.0f}, DType::F16);
    // -1e10 and the 4000000000 below survive the conversion to float exactly: 1e10 is 9765625 *
    // 2^10 and 4e9 is 1953125 * 2^11, and both odd factors fit in 24 bits.
    w.addBytes("f64", DType::F64, {2}, rawBytes<double>({2.5, -1e10}));
    w.addBytes("u32", DType::U32, {2}, rawBytes<uint32_t>({7u, 4000000000u}));
    w.addBytes("i8", DType::I8, {3}, rawBytes<int8_t>({-128, 0, 127}));
    w.addBytes("u8", DType::U8, {2}, rawBytes<uint8_t>({255, 1}));
    w.addBytes("i16", DType::I16, {1}, rawBytes<int16_t>({-300}));
    w.addBytes("u16", DType::U16, {1}, rawBytes<uint16_t>({60000}));
    w.addBytes("i32", DType::I32, {1}, rawBytes<int32_t>({-70000}));
    w.addBytes("i64", DType::I64, {1}, rawBytes<int64_t>({-5}));
    w.addBytes("u64", DType::U64, {1}, rawBytes<uint64_t>({9}));
    w.addBytes("bool", DType::Bool, {2}, rawBytes<uint8_t>({1, 0}));
    // Two shapes that are easy to confuse: {0, 4} has no elements, while the empty shape {} has
    // one, because the product of no dimensions is 1.
    w.addFloats("empty", {0, 4}, {});
    w.addFloats("scalar", {}, {42.0f});
    auto path = dir / "w.safetensors";
    w.write(path);
    // Once write() has returned, no ".partial" file may be left beside the finished one.
    EXPECT_FALSE(std::filesystem::exists(dir / "w.safetensors.partial"));

    auto f = SafetensorsFile::open(path);
    EXPECT_EQ(f.metadata().at("format"), "mlx");
    // The metadata entry shares the JSON header with the tensors but must not be counted as one of
    // them.
    EXPECT_EQ(f.tensors().size(), 15u);
    struct Case {
        const char* name;
        DType dtype;
        Shape shape;
        std::vector<float> values;
    };
    const Case cases[] = {
        {"f32", DType::F32, {2, 3}, {1.5f, -2, 0, 3.25f, 1e-3f, -7}},
        {"bf16", DType::BF16, {3}, {1.0f, -2.5f, 1000.0f}},
        {"f16", DType::F16, {2, 2}, {0.5f, -65504.0f, 1.013279e-06f, 3.0f}},
        {"f64", DType::F64, {2}, {2.5f, -1e10f}},
        {"u32", DType::U32, {2}, {7.0f, 4e9f}},
        {"i8", DType::I8, {3}, {-128, 0, 127}},
        {"u8", DType::U8, {2}, {255, 1}},
        {"i16", DType::I16, {1}, {-300}},
        {"u16", DType::U16, {1}, {60000}},
        {"i32", DType::I32, {1}, {-70000}},
        {"i64", DType::I64, {1}, {-5}},
        {"u64", DType::U64, {1}, {9}},
        {"bool", DType::Bool, {2}, {1, 0}},
        {"empty", DType::F32, {0, 4}, {}},
        {"scalar", DType::F32, {}, {42}},
    };
    for (const auto& c : cases) {
        const TensorInfo& info = f.info(c.name);
        EXPECT_EQ(info.dtype, c.dtype) << c.name;
        EXPECT_EQ(info.shape, c.shape) << c.name;
        Tensor t = f.toTensor(c.name);
        // Stops the test on a wrong size, because the loop below indexes t by the expected count.
        ASSERT_EQ(t.size(), c.values.size()) << c.name;
        // The tolerance is one millionth of the expected value, so an expected 0 has to match
        // exactly.
        for (size_t i = 0; i < c.values.size(); ++i) EXPECT_NEAR(t[i], c.values[i], std::fabs(c.values[i]) * 1e-6f) << c.name;
        // After release() the same tensor is converted a second time; giving up its memory must
        // not make the tensor unreadable.
        f.release(info);
        EXPECT_EQ(f.toTensor(c.name).size(), c.values.size()) << "values stay readable after release";
    }
    // The two lookups treat an unknown name differently: find() returns null, info() throws.
    EXPECT_EQ(f.find("missing"), nullptr);
    EXPECT_THROW(f.info("missing"), Error);
}

TEST(Safetensors, HalfPrecisionConversionsRoundToNearestEven) {
    EXPECT_EQ(floatToBf16(1.0f), 0x3F80);
    EXPECT_EQ(floatToBf16(bf16ToFloat(0x3F81)), 0x3F81);
    EXPECT_EQ(floatToF16(1.0f), 0x3C00);
    EXPECT_EQ(floatToF16(65504.0f), 0x7BFF);
    // Beyond the finite range the result is infinity (0x7C00), not the largest finite half,
    // 0x7BFF.
    EXPECT_EQ(floatToF16(1e6f), 0x7C00);
    // 2^-24 is the smallest positive half; flushing subnormals to zero would break this line and
    // the next.
    EXPECT_EQ(floatToF16(5.9604645e-08f), 0x0001);
    EXPECT_EQ(f16ToFloat(0x0001), 5.9604645e-08f);
    // An exponent of all ones with a nonzero mantissa is NaN; with a zero mantissa it would be
    // infinity.
    EXPECT_TRUE(std::isnan(f16ToFloat(0x7E00)));
    EXPECT_EQ(f16ToFloat(0xC000), -2.0f);
    // Samples the non-negative finite halves in steps of 7, from 0 to 31738. Patterns under 0x400
    // are subnormal, so both ranges are covered. Each half is exactly representable as a float, so
    // the way back must restore the same bits.
    for (uint32_t h = 0; h < 0x7C00; h += 7) EXPECT_EQ(floatToF16(f16ToFloat(static_cast<uint16_t>(h))), h);
}

// Each case damages one property of a small file and looks for words in the message that belong to
// that damage, so a file refused for some other reason does not pass.
TEST(Safetensors, DamagedFilesGiveAClearError) {
    TempDir dir;
    // The sound header the cases vary: two F32 values need 2 * 4 = 8 bytes, which is what the
    // offsets [0,8] and the eight data bytes provide.
    const std::string good = R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
    const std::string eight(8, '\0');
    struct Case {
        const char* name;
        std::string header, data;
        // Passed on to writeRaw, where -1 keeps the true header length and 0 or more replaces it.
        // -2 is handled in the loop below and bypasses writeRaw.
        int64_t headerSize;
        const char* expected;
    };
    // Numbers behind some cases: shape [3] needs 12 bytes but the offsets span 8; in "overlap",
    // b's bytes 4 to 8 lie inside a's 0 to 8; 4294967296 is 2^32, so three such dimensions make
    // 2^96, and a 64-bit product wraps to 0 after the second. The 70,000 nested arrays could
    // exhaust the stack of a parser that recurses without a limit; here they must end in an
    // ordinary error.
    const Case cases[] = {
        {"short", "", "", -2, "truncated"},
        {"header beyond end", good, eight, 100000, "truncated"},
        {"huge header size", good, eight, int64_t{1} << 40, "header size"},
        {"zero header size", good, eight, 0, "header size"},
        {"not json", "{nope", eight, -1, "not a JSON object"},
        {"json array", "[1,2]", eight, -1, "not a JSON object"},
        {"data cut short", good, std::string(5, '\0'), -1, "truncated"},
        {"unknown dtype", R"({"a":{"dtype":"Q7","shape":[2],"data_offsets":[0,8]}})", eight, -1, "unknown dtype Q7"},
        {"missing dtype", R"({"a":{"shape":[2],"data_offsets":[0,8]}})", eight, -1, "has no dtype"},
        {"negative dim", R"({"a":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", eight, -1, "invalid shape"},
        {"fractional dim", R"({"a":{"dtype":"F32","shape":[2.5],"data_offsets":[0,8]}})", eight, -1, "invalid shape"},
        {"size mismatch", R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", eight, -1, "8 bytes for shape [3]"},
        {"reversed offsets", R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", eight, -1, "end before"},
        {"bad offsets", R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0]}})", eight, -1, "invalid data_offsets"},
        {"overlap",
         R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
         eight, -1, "overlap"},
        {"overflowing shape", R"({"a":{"dtype":"F32","shape":[4294967296,4294967296,4294967296],"data_offsets":[0,8]}})",
         eight, -1, "too large"},
        {"metadata not strings", R"({"__metadata__":{"k":1},"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})",
         eight, -1, "not a string"},
        {"header nested 70,000 levels", "{\"a\":" + std::string(70000, '[') + std::string(70000, ']') + "}", eight, -1,
         "not a JSON object"},
    };
    for (const auto& c : cases) {
        std::filesystem::path file;
        if (c.headerSize == -2) {
            // Three bytes cannot even hold the 8-byte length field, a state writeRaw cannot
            // produce.
            file = dir.write(std::string(c.name) + ".safetensors", "abc");
        } else {
            file = writeRaw(dir, std::string(c.name) + ".safetensors", c.header, c.data, c.headerSize);
        }
        std::string message = expectLoadError(file);
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
        // Whatever the damage, the message must also name the file.
        EXPECT_NE(message.find(file.string()), std::string::npos) << c.name << ": " << message;
    }
    // Paths that fail before any header can be read: one that does not exist, and a directory.
    EXPECT_NE(expectLoadError(dir / "absent.safetensors").find("is missing"), std::string::npos);
    EXPECT_NE(expectLoadError(dir.path()).find("not a regular file"), std::string::npos);
}

// Any range of a tensor read from the file holds what the mapping shows of it; a range
// outside the tensor, or past the end of a file cut short since it was opened, is an
// error naming the file.
TEST(Safetensors, ReadingATensorsBytesFromTheFileGivesWhatTheMappingHolds) {
    TempDir dir;
    // The fixed seed makes the data and the ranges the same on every run. The random bits may form
    // NaN patterns, which is harmless because raw bytes are compared, not floats.
    std::mt19937 rng(9);
    SafetensorsWriter writer;
    const std::vector<int64_t> sizes = {1, 3, 1000, 70001};
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::vector<uint16_t> values(static_cast<size_t>(sizes[i]));
        for (auto& v : values) v = static_cast<uint16_t>(rng());
        writer.addBytes("t" + std::to_string(i), DType::BF16, {sizes[i]},
                      std::string(reinterpret_cast<const char*>(values.data()), values.size() * 2));
    }
    const auto path = dir / "w.safetensors";
    writer.write(path);
    const SafetensorsFile file = SafetensorsFile::open(path);
    for (const TensorInfo& info : file.tensors()) {
        const auto mapped = file.bytes(info);
        for (int c = 0; c < 30; ++c) {
            // The start may equal byteSize, so an empty range at the very end can occur. For the
            // 2-byte tensor t0, from = 2 leaves rng() % 1, that is n = 0; the length can never run
            // past the tensor.
            const size_t from = rng() % (info.byteSize + 1);
            const size_t n = rng() % (info.byteSize - from + 1);
            // The buffer starts out filled with 0x5A, so bytes that read() fails to write show up
            // as a difference wherever the tensor holds something else.
            std::vector<std::byte> got(n, std::byte{0x5A});
            file.read(info, from, got);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), mapped.begin() + static_cast<std::ptrdiff_t>(from)))
                << info.name << " [" << from << ", " << from + n << ")";
        }
        std::vector<std::byte> one(1);
        try {
            // byteSize is the first offset outside the tensor, so asking for a single byte there
            // is the smallest overrun.
            file.read(info, info.byteSize, one);
            ADD_FAILURE() << "no error for a byte past " << info.name;
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("outside the tensor \"" + info.name + "\""), std::string::npos)
                << e.what();
        }
    }
    const TensorInfo& last = file.tensors().back();
    // offset counts from the start of the file, so ten bytes of this tensor remain. The cut needs
    // a tensor longer than that; t3, the last one added, has 70001 * 2 = 140002 bytes. From here
    // on the test uses read() alone, since touching mapped pages past the new end of a file raises
    // SIGBUS.
    std::filesystem::resize_file(path, last.offset + 10);
    std::vector<std::byte> whole(last.byteSize);
    try {
        file.read(last, 0, whole);
        ADD_FAILURE() << "no error for a file cut short";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot be read: it ends early"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
}

// Opening such a file succeeds; the values are checked on conversion. toFiniteTensor() reports a
// NaN or infinity by a false result, toTensor() by an Error naming the tensor.
TEST(Safetensors, NonFiniteValuesAreALoadErrorNamingTheTensor) {
    TempDir dir;
    const float nan = std::nanf("");
    struct Case {
        const char* dtype;
        std::string data;
    };
    const Case cases[] = {
        {"F32", rawBytes<float>({1.0f, nan})},
        {"F32", rawBytes<float>({INFINITY, 1.0f})},
        {"F16", rawBytes<uint16_t>({0x3C00, 0x7C00})},  // 1, +infinity
        {"BF16", rawBytes<uint16_t>({0x3F80, 0x7FC0})},  // 1, NaN
    };
    for (const auto& c : cases) {
        // Two values take 8 bytes as F32 and 4 as F16 or BF16, so the end offset follows from the
        // data.
        const std::string size = std::to_string(c.data.size());
        // "ok" is empty and spans [0,0), so it may start at the same offset as "w" without
        // counting as an overlap.
        const std::string header = std::string(R"({"ok":{"dtype":")") + c.dtype + R"(","shape":[0],"data_offsets":[0,0]},)" +
                                   R"("w":{"dtype":")" + c.dtype + R"(","shape":[2],"data_offsets":[0,)" + size + "]}}";
        auto file = SafetensorsFile::open(writeRaw(dir, std::string("bad-") + c.dtype + ".safetensors", header, c.data));
        EXPECT_FALSE(file.toFiniteTensor(file.info("w"))) << c.dtype;
        try {
            file.toTensor("w");
            ADD_FAILURE() << c.dtype << ": no error";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("the tensor \"w\" holds a value that is not finite"), std::string::npos)
                << e.what();
        }
        // An empty tensor converts to an empty tensor.
        EXPECT_EQ(file.toTensor("ok").size(), 0u) << c.dtype;
    }
}

TEST(Safetensors, WriterTruncatesNothingWhenAFillFails) {
    TempDir dir;
    SafetensorsWriter w;
    // The fill callback runs inside write(), not here: add() returns normally and the Error comes
    // out of write(), which must leave neither the target nor its partial file behind.
    w.add("x", DType::F32, {2}, [](std::span<std::byte>) { throw Error("generator failed"); });
    EXPECT_THROW(w.write(dir / "x.safetensors"), Error);
    EXPECT_FALSE(std::filesystem::exists(dir / "x.safetensors"));
    EXPECT_FALSE(std::filesystem::exists(dir / "x.safetensors.partial"));
}

// ---- npz ----

std::string npy(const std::string& descr, const std::string& shape, bool fortran, const std::string& data,
                int version = 1) {
    // The header is a Python dict literal. shape is pasted in unchanged, which lets a caller pass
    // a malformed one such as "[1]".
    std::string dict = "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") +
                       ", 'shape': " + shape + ", }";
    // Bytes before the dict: 6 of magic, 2 of version, and a length of 2 bytes in version 1 or 4
    // in version 2. Spaces then pad the header, newline included, to a multiple of 64. For "<f4"
    // with shape "(2, 3)" in C order the dict has 59 characters: 10 + 59 + 1 = 70, so 58 spaces
    // bring it to 128.
    size_t prefix = version == 1 ? 10 : 12;
    while ((prefix + dict.size() + 1) % 64 != 0) dict.push_back(' ');
    dict.push_back('\n');
    // The hex escape ends after 93 because N is not a hex digit.
    std::string out = "\x93NUMPY";
    out.push_back(static_cast<char>(version));
    out.push_back(0);
    uint32_t len = static_cast<uint32_t>(dict.size());
    // Version 1 takes the low two bytes of len, which come first on a little-endian host.
    out.append(reinterpret_cast<const char*>(&len), version == 1 ? 2 : 4);
    return out + dict + data;
}

// Returns void because ASSERT_EQ needs that; a failed open leaves this function but not the
// calling test.
void writeZip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries,
              bool deflate) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_set_options(a, deflate ? "zip:compression=deflate" : "zip:compression=store");
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& [name, bytes] : entries) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        // The size has to be set before the header is written, as libarchive limits the entry's
        // data to it.
        archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_write_header(a, e);
        archive_write_data(a, bytes.data(), bytes.size());
        archive_entry_free(e);
    }
    // Closing writes the zip's central directory, so the archive is complete only after this call.
    archive_write_close(a);
    archive_write_free(a);
}

TEST(Npz, ReadsStoredAndDeflatedArraysInEveryOrder) {
    TempDir dir;
    // The names are out of alphabetical order on purpose for the names() check below. 3037000500
    // squared is just above 2^63 - 1, yet the strides of "wide" and "tall" fit: counted from the
    // fast end, the zero dimension comes first and turns the later strides into 0.
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"w.npy", npy("<f4", "(2, 3)", false, rawBytes<float>({1, 2, 3, 4, 5, 6}))},
        // Fortran order: columns stored first.
        {"f.npy", npy("<f4", "(2, 3)", true, rawBytes<float>({1, 4, 2, 5, 3, 6}))},
        {"ids.npy", npy("<i8", "(3,)", false, rawBytes<int64_t>({5, -1, 7}), 2)},
        {"half.npy", npy("<f2", "()", false, rawBytes<uint16_t>({0x3C00}))},
        {"flags.npy", npy("|b1", "(2,)", false, rawBytes<uint8_t>({0, 1}))},
        {"empty.npy", npy("<f4", "(0,)", false, "")},
        // Empty arrays whose other dimensions are large, but whose strides fit.
        {"wide.npy", npy("<f4", "(0, 3037000500, 3037000500)", true, "")},
        {"tall.npy", npy("<f4", "(3037000500, 3037000500, 0)", false, "")},
    };
    for (bool deflate : {false, true}) {
        auto path = dir / (deflate ? "deflated.npz" : "stored.npz");
        writeZip(path, entries, deflate);
        auto f = NpzFile::open(path);
        // Names come back sorted and without their ".npy" ending.
        EXPECT_EQ(f.names(), (std::vector<std::string>{"empty", "f", "flags", "half", "ids", "tall", "w", "wide"}));
        EXPECT_EQ(f.toTensor("wide").size(), 0u);
        EXPECT_EQ(f.toTensor("tall").size(), 0u);
        for (const char* name : {"w", "f"}) {
            Tensor t = f.toTensor(name);
            ASSERT_EQ(t.shape(), (Shape{2, 3})) << name;
            // The same values are expected for "w" and "f", so Fortran data must be reordered to
            // row-major on loading.
            for (int i = 0; i < 6; ++i) EXPECT_EQ(t[i], float(i + 1)) << name;
        }
        EXPECT_EQ(f.array("ids").dtype, DType::I64);
        // "ids" is the entry with a version 2 header, so this also covers the 4-byte length field.
        EXPECT_EQ(f.toTensor("ids")[1], -1.0f);
        EXPECT_EQ(f.toTensor("half").shape(), Shape{});
        EXPECT_EQ(f.toTensor("half")[0], 1.0f);
        EXPECT_EQ(f.toTensor("flags")[1], 1.0f);
        EXPECT_EQ(f.toTensor("empty").size(), 0u);
        EXPECT_THROW(f.array("nope"), Error);
    }
}

TEST(Npz, DamagedArchivesAndArraysGiveAClearError) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string npyBytes;
        const char* expected;
    };
    // The Fortran cases fail on strides, which grow from the first dimension: for (3037000500,
    // 3037000500, 0) they are 1, 3037000500 and its square, which is above 2^63 - 1. With four
    // dimensions, 2199023254528 * 2 * 4194304 is 2^64 - 2^33, again too large for a signed 64-bit
    // index.
    const Case cases[] = {
        {"truncated data", npy("<f4", "(4,)", false, rawBytes<float>({1, 2})), "truncated"},
        {"not npy", "hello world", "not an .npy"},
        {"big endian", npy(">f4", "(1,)", false, rawBytes<float>({1})), "big-endian"},
        {"object dtype", npy("|O", "(1,)", false, "x"), "not supported"},
        {"bad shape", npy("<f4", "[1]", false, rawBytes<float>({1})), "shape is malformed"},
        // No elements, but dimensions before the zero that multiply past what an index holds:
        // refused in Fortran order as a shape too large is in C order.
        {"fortran strides overflow", npy("<f4", "(3037000500, 3037000500, 0)", true, ""),
         "shape [3037000500, 3037000500, 0] is too large"},
        {"fortran strides overflow, four dimensions", npy("<f2", "(2199023254528, 2, 4194304, 0)", true, ""),
         "is too large"},
        {"C order too large", npy("<f4", "(2199023254528, 2199023254528, 2)", false, ""), "is too large"},
    };
    for (const auto& c : cases) {
        auto path = dir / (std::string(c.name) + ".npz");
        writeZip(path, {{"a.npy", c.npyBytes}}, true);
        try {
            // open() itself must throw; no array is asked for, so the arrays' headers and sizes
            // are checked while opening.
            NpzFile::open(path);
            ADD_FAILURE() << c.name;
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.name << ": " << e.what();
        }
    }
    // An entry that declares 4 GiB in a tiny archive: refused before anything is allocated.
    {
        writeZip(dir / "small.npz", {{"a.npy", npy("<f4", "(2,)", false, rawBytes<float>({1, 2}))}}, true);
        std::string zip = vocalet::testing::slurp(dir / "small.npz");
        // Both the local header (offset 22) and the central directory (offset 24)
        // hold the uncompressed size; set each to 4 GiB - 1.
        const std::string local("PK\3\4", 4), central("PK\1\2", 4);
        for (size_t at = zip.find(local); at != std::string::npos; at = zip.find(local, at + 4))
            std::memset(zip.data() + at + 22, 0xff, 4);
        for (size_t at = zip.find(central); at != std::string::npos; at = zip.find(central, at + 4))
            std::memset(zip.data() + at + 24, 0xff, 4);
        dir.write("huge.npz", zip);
        try {
            NpzFile::open(dir / "huge.npz");
            ADD_FAILURE() << "a 4 GiB entry was accepted";
        } catch (const Error& e) {
            // Four 0xff bytes read as 2^32 - 1 = 4294967295, and the message must quote that
            // declared size.
            EXPECT_NE(std::string(e.what()).find("declares 4294967295 bytes"), std::string::npos) << e.what();
        }
    }
    dir.write("junk.npz", "this is not a zip file at all");
    EXPECT_THROW(NpzFile::open(dir / "junk.npz"), Error);
    EXPECT_THROW(NpzFile::open(dir / "missing.npz"), Error);
    // A zip cut in the middle of its data.
    writeZip(dir / "whole.npz", {{"a.npy", npy("<f4", "(1000,)", false, std::string(4000, '\1'))}}, false);
    std::string whole = vocalet::testing::slurp(dir / "whole.npz");
    // The array was stored uncompressed, so its 4000 data bytes make up most of the file and half
    // of it ends among them, losing the central directory at the end too. Deflate would have
    // shrunk the repeated bytes to almost nothing.
    dir.write("cut.npz", whole.substr(0, whole.size() / 2));
    EXPECT_THROW(NpzFile::open(dir / "cut.npz"), Error);
}

}  // namespace
}  // namespace vocalet::runtime
