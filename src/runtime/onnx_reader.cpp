/*
 * Decodes the protobuf wire format of an ONNX model by hand and collects its float tensors. The
 * parse entry point finds the graph in the model message and gives it to readGraph, which decodes
 * initializers itself and passes nodes to readNode; a node that carries subgraphs calls readGraph
 * again one level deeper. Messages are walked as views into the caller's buffer, which must stay
 * alive until the parse returns; names and values are copied into the results. Malformed input is
 * reported by an internal exception that becomes one Error with the source's label at the outer
 * level.
 */
#include "runtime/onnx_reader.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/error.h"

namespace vocalet::runtime {

namespace {

// Field numbers of onnx.proto (ModelProto, GraphProto, NodeProto, AttributeProto, TensorProto).
constexpr uint32_t kModelGraph = 7;
constexpr uint32_t kGraphNode = 1, kGraphInitializer = 5;
constexpr uint32_t kNodeOutput = 2, kNodeName = 3, kNodeOpType = 4, kNodeAttribute = 5;
constexpr uint32_t kAttrName = 1, kAttrTensor = 5, kAttrGraph = 6, kAttrGraphs = 11;
constexpr uint32_t kTensorDims = 1, kTensorDataType = 2, kTensorFloatData = 4, kTensorName = 8,
                   kTensorRawData = 9, kTensorDataLocation = 14;
constexpr uint64_t kFloatType = 1;
constexpr uint64_t kExternalLocation = 1;
// Bounds the recursion between readGraph and readNode, and so the stack. The main graph has depth
// 0, so 32 nested levels pass and the 33rd throws.
constexpr int kMaxDepth = 32;

// Carries only the reason, since the decoding functions do not know which file they read;
// parseOnnxFloatTensors adds the label.
struct Malformed {
    std::string what;
};

// The low three bits of a field's key. Values 3 and 4, protobuf's group markers, are absent, so
// Reader::next rejects them.
enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

// Reader::next refreshes only the member that fits the wire type; the other keeps what an earlier
// field left there. Check `wire` before reading either one. `bytes` points into the message and
// owns nothing.
struct Field {
    uint32_t number = 0;
    uint32_t wire = 0;
    uint64_t varint = 0;      // kVarint
    std::string_view bytes;   // kBytes, kFixed32, kFixed64
};

// Iterates the fields of one protobuf message.
class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}
    // Returns false only at the exact end of the message; a field cut short throws. The key holds
    // number and wire type together: 0x0A is 10, so number 10 >> 3 = 1 and wire type 10 & 7 = 2.
    bool next(Field& field) {
        if (pos_ >= data_.size()) return false;
        uint64_t key = varint();
        field.number = static_cast<uint32_t>(key >> 3);
        field.wire = static_cast<uint32_t>(key & 7);
        if (field.number == 0) throw Malformed{"field number 0"};
        switch (field.wire) {
            case kVarint:
                field.varint = varint();
                break;
            case kFixed64:
                field.bytes = take(8);
                break;
            case kFixed32:
                field.bytes = take(4);
                break;
            case kBytes: {
                uint64_t length = varint();
                // Compared as 64-bit numbers before the cast to size_t. pos_ never exceeds the
                // size, so the subtraction cannot wrap, while pos_ + length could.
                if (length > data_.size() - pos_) throw Malformed{"a field runs past the end of its message"};
                field.bytes = take(static_cast<size_t>(length));
                break;
            }
            default:
                throw Malformed{fmt::format("unsupported wire type {}", field.wire)};
        }
        return true;
    }

private:
    // Seven bits per byte, lowest first, with the top bit set on all but the last: AC 02 gives
    // 0x2C + (2 << 7) = 44 + 256 = 300. Ten bytes are accepted at most; a tenth that still asks
    // for more throws.
    uint64_t varint() {
        uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ >= data_.size()) throw Malformed{"truncated number"};
            uint8_t byte = static_cast<uint8_t>(data_[pos_++]);
            value |= uint64_t(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) return value;
        }
        throw Malformed{"overlong number"};
    }
    std::string_view take(size_t count) {
        if (count > data_.size() - pos_) throw Malformed{"truncated field"};
        std::string_view out = data_.substr(pos_, count);
        pos_ += count;
        return out;
    }

    std::string_view data_;
    size_t pos_ = 0;
};

// Appends the values of a repeated varint field, packed or not.
void readVarints(const Field& field, std::vector<int64_t>& out) {
    if (field.wire == kVarint) {
        // A negative int64 travels as its 64-bit two's complement, so the cast restores the sign;
        // readTensor rejects negative dimensions later.
        out.push_back(static_cast<int64_t>(field.varint));
        return;
    }
    if (field.wire != kBytes) throw Malformed{"dimensions of the wrong kind"};
    // A packed run: bare varints one after the other.
    std::string_view run = field.bytes;
    size_t pos = 0;
    while (pos < run.size()) {
        uint64_t value = 0;
        int shift = 0;
        for (;;) {
            // One test covers both a run that ends inside a number and a number of more than ten
            // bytes, whose shift would reach 70.
            if (pos >= run.size() || shift >= 64) throw Malformed{"truncated dimension"};
            uint8_t byte = static_cast<uint8_t>(run[pos++]);
            value |= uint64_t(byte & 0x7f) << shift;
            shift += 7;
            if ((byte & 0x80) == 0) break;
        }
        out.push_back(static_cast<int64_t>(value));
    }
}

// Appends rather than assigns, because a repeated field may arrive in several pieces, each a
// packed run or a single 4-byte value. The bytes are copied with memcpy since their place in the
// message need not be aligned for float.
void appendFloats(std::string_view bytes, std::vector<float>& out) {
    if (bytes.size() % sizeof(float) != 0) throw Malformed{"float data of odd length"};
    size_t count = bytes.size() / sizeof(float);
    if (count == 0) return;  // an empty tensor: nothing to copy
    size_t old = out.size();
    out.resize(old + count);
    std::memcpy(out.data() + old, bytes.data(), bytes.size());  // little-endian, as the format stores it
}

// Reads every value with no early exit, which keeps the loop free of a branch that depends on the
// data.
bool allFinite(const std::vector<float>& values) {
    bool finite = true;
    for (float v : values) finite &= std::isfinite(v);
    return finite;
}

// Decodes a TensorProto; returns false for tensors that are not float.
bool readTensor(std::string_view message, OnnxTensor& tensor) {
    Reader reader(message);
    Field field;
    // Stays 0 when the message names no type, so such a tensor is skipped like one of another
    // type.
    uint64_t dataType = 0;
    bool external = false;
    // Only noted here and decoded after the loop: fields may come in any order, and the type that
    // decides whether these bytes are floats can follow them.
    std::string_view raw;
    bool haveRaw = false;
    std::vector<float> floats;
    while (reader.next(field)) {
        switch (field.number) {
            case kTensorDims:
                readVarints(field, tensor.dims);
                break;
            case kTensorDataType:
                if (field.wire != kVarint) throw Malformed{"tensor type of the wrong kind"};
                dataType = field.varint;
                break;
            case kTensorFloatData:
                if (field.wire == kBytes || field.wire == kFixed32)
                    appendFloats(field.bytes, floats);
                else
                    throw Malformed{"float data of the wrong kind"};
                break;
            case kTensorName:
                if (field.wire != kBytes) throw Malformed{"tensor name of the wrong kind"};
                tensor.name = std::string(field.bytes);
                break;
            case kTensorRawData:
                if (field.wire != kBytes) throw Malformed{"raw data of the wrong kind"};
                raw = field.bytes;
                haveRaw = true;
                break;
            case kTensorDataLocation:
                if (field.wire == kVarint && field.varint == kExternalLocation) external = true;
                break;
            default:
                break;
        }
    }
    // Tested before location and size, so a tensor of another type is skipped even if it is stored
    // externally, instead of failing the whole model.
    if (dataType != kFloatType) return false;
    if (external) throw Malformed{fmt::format("tensor '{}' keeps its data in an external file", tensor.name)};

    // Starts at 1 so that a scalar, which has no dimensions, expects one value.
    uint64_t count = 1;
    for (int64_t d : tensor.dims) {
        if (d < 0) throw Malformed{fmt::format("tensor '{}' has a negative dimension", tensor.name)};
        // Divides instead of multiplying so that the check itself cannot overflow. For 65536 ×
        // 65536 the second step finds 65536 > 4294967295 / 65536 = 65535 and throws. A zero
        // dimension skips the division and makes the count 0.
        if (d != 0 && count > std::numeric_limits<uint32_t>::max() / uint64_t(d))
            throw Malformed{fmt::format("tensor '{}' is too large", tensor.name)};
        count *= uint64_t(d);
    }
    // Raw data wins when a tensor has both forms.
    if (haveRaw) appendFloats(raw, tensor.values);
    else tensor.values = std::move(floats);
    if (tensor.values.size() != count)
        throw Malformed{fmt::format("tensor '{}' holds {} values for {} elements", tensor.name, tensor.values.size(),
                                    count)};
    if (!allFinite(tensor.values))
        throw Malformed{fmt::format("tensor '{}' holds a value that is not finite (NaN or infinity)", tensor.name)};
    return true;
}

// Declared ahead because readNode and readGraph call each other.
void readGraph(std::string_view message, const std::string& scope, int depth, std::vector<OnnxTensor>& out);

// Works in two passes: the attributes are kept as views first, because the node's name, type and
// output, which they need, may come after them in the message.
void readNode(std::string_view message, const std::string& scope, int depth, std::vector<OnnxTensor>& out) {
    Reader reader(message);
    Field field;
    std::string name, opType, firstOutput;
    std::vector<std::string_view> attributes;
    while (reader.next(field)) {
        if (field.wire != kBytes) continue;
        if (field.number == kNodeName) name = std::string(field.bytes);
        else if (field.number == kNodeOpType) opType = std::string(field.bytes);
        else if (field.number == kNodeOutput && firstOutput.empty()) firstOutput = std::string(field.bytes);
        else if (field.number == kNodeAttribute) attributes.push_back(field.bytes);
    }
    for (std::string_view attribute : attributes) {
        Reader attrReader(attribute);
        std::string attrName;
        // Held back until the whole attribute is read, since its name decides what its tensors and
        // graphs mean.
        std::vector<std::string_view> tensors, graphs;
        while (attrReader.next(field)) {
            if (field.wire != kBytes) continue;
            if (field.number == kAttrName) attrName = std::string(field.bytes);
            else if (field.number == kAttrTensor) tensors.push_back(field.bytes);
            else if (field.number == kAttrGraph || field.number == kAttrGraphs) graphs.push_back(field.bytes);
        }
        if (opType == "Constant" && attrName == "value") {
            for (std::string_view t : tensors) {
                OnnxTensor tensor;
                if (!readTensor(t, tensor)) continue;
                tensor.name = firstOutput;  // a Constant is known by its output
                tensor.scope = scope;
                out.push_back(std::move(tensor));
            }
        }
        for (std::string_view g : graphs) {
            std::string nodeName = name.empty() ? opType : name;
            // For node If_0 in the main graph the scope is "If_0/then_branch"; a node If_1 inside
            // it extends that to "If_0/then_branch/If_1/then_branch". Nodes without a name use
            // their type, so two of them can share a scope.
            readGraph(g, (scope.empty() ? "" : scope + "/") + nodeName + "/" + attrName, depth + 1, out);
        }
    }
}

// Appends tensors in the order the message holds them; those of a node's subgraphs land where the
// node stands.
void readGraph(std::string_view message, const std::string& scope, int depth, std::vector<OnnxTensor>& out) {
    if (depth > kMaxDepth) throw Malformed{"subgraphs nested too deeply"};
    Reader reader(message);
    Field field;
    while (reader.next(field)) {
        if (field.wire != kBytes) continue;
        if (field.number == kGraphInitializer) {
            OnnxTensor tensor;
            if (readTensor(field.bytes, tensor)) {
                tensor.scope = scope;
                out.push_back(std::move(tensor));
            }
        } else if (field.number == kGraphNode) {
            readNode(field.bytes, scope, depth, out);
        }
    }
}

}  // namespace

std::vector<OnnxTensor> parseOnnxFloatTensors(std::string_view bytes, const std::string& label) {
    try {
        Reader reader(bytes);
        Field field;
        bool haveGraph = false;
        std::vector<OnnxTensor> out;
        while (reader.next(field)) {
            if (field.number == kModelGraph && field.wire == kBytes) {
                readGraph(field.bytes, "", 0, out);
                haveGraph = true;
            }
        }
        // An input with no fields at all, such as an empty file, ends here too. A graph without
        // float tensors is accepted and gives an empty list.
        if (!haveGraph) throw Malformed{"no graph"};
        return out;
    } catch (const Malformed& m) {
        throw Error(fmt::format("{} is not a valid ONNX model ({})", label, m.what));
    }
}

std::vector<OnnxTensor> readOnnxFloatTensors(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Error(fmt::format("Cannot read the model file {}", file.string()));
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) throw Error(fmt::format("Cannot read the model file {}", file.string()));
    // The string made by str() lives until the call returns, long enough for the views into it;
    // the returned tensors hold their own copies.
    return parseOnnxFloatTensors(buffer.str(), file.string());
}

}  // namespace vocalet::runtime
