#pragma once
// Reads the float weight tensors out of an ONNX model file: the initializers and the
// values of Constant nodes of the main graph and of every subgraph (If branches and
// the like). Only the protobuf wire format is decoded; the graph itself is not run.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vocalet::runtime {

struct OnnxTensor {
    std::string name;            // the tensor's (or Constant output's) name
    std::string scope;           // enclosing subgraphs, "If_0/then_branch"; empty for the main graph
    std::vector<int64_t> dims;   // empty for a scalar
    std::vector<float> values;   // product(dims) values, row-major
};

// Throws vocalet::Error when the file cannot be read or is not a well-formed ONNX model.
std::vector<OnnxTensor> readOnnxFloatTensors(const std::filesystem::path& file);
// The same on the file's bytes; `label` names the source in error messages.
std::vector<OnnxTensor> parseOnnxFloatTensors(std::string_view bytes, const std::string& label);

}  // namespace vocalet::runtime
