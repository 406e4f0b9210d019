/*
 * Builds small ONNX files byte by byte from protobuf fields and checks what the reader extracts
 * from them, then reads a real voice activity model from the source tree. The writers nest from
 * the inside out: a tensor is a string of fields, which becomes the payload of a graph or
 * attribute field, which in turn goes into the model. The malformed cases reuse the same writers
 * with one thing wrong in each, and expect an Error that names the file and the cause.
 */
#include "runtime/onnx_reader.h"

#include <gtest/gtest.h>

#include <cmath>

#include <cstring>

#include "base/error.h"
#include "support/temp_dir.h"

namespace vocalet::runtime {
namespace {

const char* kModel = VOCALET_SOURCE_DIR "/resources/DefaultConfig/silero_vad.onnx";

// A few protobuf writers, enough to build small ONNX files by hand.
std::string varint(uint64_t v) {
    std::string out;
    // Seven bits go out per byte, lowest first, with the top bit set while more follow: 300
    // becomes AC 02. The test comes after the body so that 0 still writes one byte.
    do {
        uint8_t byte = v & 0x7f;
        v >>= 7;
        if (v) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (v);
    return out;
}
// The field number sits above three bits of wire type: field 7 with wire type 2 (length-delimited)
// is 7 * 8 + 2 = 58. Wire type 0 is a varint.
std::string key(uint32_t field, uint32_t wire) { return varint((uint64_t(field) << 3) | wire); }
std::string bytesField(uint32_t field, const std::string& payload) {
    return key(field, 2) + varint(payload.size()) + payload;
}
std::string intField(uint32_t field, uint64_t v) { return key(field, 0) + varint(v); }
// Copies the floats in the host's byte order, which matches ONNX's little-endian raw data only on
// a little-endian machine.
std::string floatBytes(std::initializer_list<float> values) {
    std::string out;
    for (float v : values) out.append(reinterpret_cast<const char*>(&v), sizeof v);
    return out;
}
// TensorProto: dims one by one, data_type, name, raw_data.
std::string rawTensor(const std::string& name, std::initializer_list<int64_t> dims, const std::string& raw,
                      uint64_t type = 1) {
    std::string t;
    // Each dimension gets its own key here, the unpacked form of a repeated field. No dimensions
    // at all makes a scalar.
    for (int64_t d : dims) t += intField(1, uint64_t(d));
    t += intField(2, type) + bytesField(8, name) + bytesField(9, raw);
    return t;
}
std::string graph(const std::string& body) { return bytesField(7, body); }

TEST(OnnxReader, ReadsInitializersConstantsAndSubgraphs) {
    // The other encodings of the same content: dimensions packed into one length-delimited field,
    // and values in float_data (field 4) instead of raw_data (field 9). Files may use either.
    std::string packedDims = bytesField(1, varint(2));
    std::string floatDataTensor = packedDims + intField(2, 1) + bytesField(8, "b") + bytesField(4, floatBytes({0.5f, -2}));
    // The constant's tensor has an empty name, so the reader has to take the name from the node's
    // output, c_out.
    std::string constant = bytesField(2, "c_out") + bytesField(4, "Constant") +
                           bytesField(5, bytesField(1, "value") + bytesField(5, rawTensor("", {}, floatBytes({7}))));
    std::string thenGraph = bytesField(5, rawTensor("inner", {1}, floatBytes({3})));
    // A branch is a graph held in a node's attribute (field 6). The node name and the attribute
    // name together form the scope expected below, If_0/then_branch.
    std::string ifNode = bytesField(3, "If_0") + bytesField(4, "If") +
                         bytesField(5, bytesField(1, "then_branch") + bytesField(6, thenGraph));
    std::string model = intField(1, 8) +
                        graph(bytesField(5, rawTensor("w", {2, 3}, floatBytes({1, 2, 3, 4, 5, 6}))) +
                              bytesField(5, floatDataTensor) +
                              bytesField(5, rawTensor("ints", {1}, std::string(8, '\0'), 7)) +
                              bytesField(1, constant) + bytesField(1, ifNode));

    auto tensors = parseOnnxFloatTensors(model, "test.onnx");
    ASSERT_EQ(tensors.size(), 4u);  // the int64 tensor is skipped
    EXPECT_EQ(tensors[0].name, "w");
    EXPECT_EQ(tensors[0].dims, (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(tensors[0].values, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(tensors[0].scope, "");
    EXPECT_EQ(tensors[1].name, "b");
    EXPECT_EQ(tensors[1].values, (std::vector<float>{0.5f, -2}));
    EXPECT_EQ(tensors[2].name, "c_out");
    // A scalar has no dimensions but one value, as the product of no dimensions is 1.
    EXPECT_TRUE(tensors[2].dims.empty());
    EXPECT_EQ(tensors[2].values, (std::vector<float>{7}));
    EXPECT_EQ(tensors[3].name, "inner");
    EXPECT_EQ(tensors[3].scope, "If_0/then_branch");
}

TEST(OnnxReader, MalformedInputGivesAClearError) {
    std::string good = graph(bytesField(5, rawTensor("w", {2}, floatBytes({1, 2}))));
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    // The hand-written bytes: 08 FF is the key of a varint field followed by a byte that promises
    // another, and 0B is 11 = 1 * 8 + 3, field 1 with wire type 3. The strings with explicit
    // lengths hold just those bytes. "abc" is three bytes, not a multiple of a float's four.
    const Case cases[] = {
        {"empty file", "", "no graph"},
        {"cut short", good.substr(0, good.size() - 3), "runs past the end"},
        {"truncated number", std::string("\x08\xff", 2), "truncated number"},
        {"wrong element count", graph(bytesField(5, rawTensor("w", {2, 3}, floatBytes({1, 2})))),
         "tensor 'w' holds 2 values for 6 elements"},
        {"odd float bytes", graph(bytesField(5, rawTensor("w", {1}, "abc"))), "odd length"},
        {"external data",
         graph(bytesField(5, intField(1, 1) + intField(2, 1) + bytesField(8, "w") + intField(14, 1))),
         "external file"},
        {"group wire type", std::string("\x0b", 1), "wire type 3"},
        {"NaN weight", graph(bytesField(5, rawTensor("w", {2}, floatBytes({1, std::nanf("")})))),
         "tensor 'w' holds a value that is not finite"},
        {"infinite weight", graph(bytesField(5, rawTensor("w", {1}, floatBytes({-INFINITY})))),
         "tensor 'w' holds a value that is not finite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            parseOnnxFloatTensors(c.bytes, "bad.onnx");
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            std::string what = e.what();
            // rfind from position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(what.rfind("bad.onnx is not a valid ONNX model (", 0), 0u) << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
        }
    }
}

TEST(OnnxReader, EmptyTensorsReadAsEmpty) {
    auto tensors = parseOnnxFloatTensors(graph(bytesField(5, rawTensor("e", {0}, ""))), "empty.onnx");
    // A dimension of 0 calls for 0 values, so an empty payload is a match here and not a wrong
    // element count.
    ASSERT_EQ(tensors.size(), 1u);
    EXPECT_TRUE(tensors[0].values.empty());
}

TEST(OnnxReader, MissingFileIsReported) {
    testing::TempDir dir;
    try {
        readOnnxFloatTensors(dir / "nothing.onnx");
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot read the model file " + (dir / "nothing.onnx").string());
    }
}

TEST(OnnxReader, ReadsBothBranchesOfTheVoiceActivityModel) {
    auto tensors = readOnnxFloatTensors(kModel);
    // Names are matched by their ending, within one scope, because both branches hold tensors with
    // the same endings. The size check comes first since the unsigned subtraction would wrap for a
    // shorter name. The pointer refers into tensors and is valid only while that vector is
    // unchanged.
    auto find = [&](const std::string& scope, const std::string& suffix) -> const OnnxTensor* {
        for (const auto& t : tensors)
            if (t.scope == scope && t.name.size() >= suffix.size() &&
                t.name.compare(t.name.size() - suffix.size(), suffix.size(), suffix) == 0)
                return &t;
        return nullptr;
    };
    const OnnxTensor* wide = find("If_0/then_branch", "__stft.forward_basis_buffer");
    const OnnxTensor* narrow = find("If_0/else_branch", "__stft.forward_basis_buffer");
    ASSERT_NE(wide, nullptr);
    ASSERT_NE(narrow, nullptr);
    EXPECT_EQ(wide->dims, (std::vector<int64_t>{258, 1, 256}));
    EXPECT_EQ(narrow->dims, (std::vector<int64_t>{130, 1, 128}));
    const OnnxTensor* lstm = find("If_0/then_branch", "__decoder.rnn.weight_ih");
    ASSERT_NE(lstm, nullptr);
    // The four LSTM gates are stacked in one matrix: 4 * 128 rows for 128 inputs.
    EXPECT_EQ(lstm->dims, (std::vector<int64_t>{512, 128}));
    const OnnxTensor* bias = find("If_0/then_branch", "__decoder.decoder.2.bias");
    ASSERT_NE(bias, nullptr);
    // Checks a stored value as well as the shapes, so that reading the wrong bytes under the right
    // name would show.
    EXPECT_FLOAT_EQ(bias->values.at(0), -0.6245977282524109f);

    // A file cut in half is refused rather than half read.
    std::string bytes = testing::slurp(kModel);
    EXPECT_THROW(parseOnnxFloatTensors(bytes.substr(0, bytes.size() / 2), "half.onnx"), Error);
}

}  // namespace
}  // namespace vocalet::runtime
