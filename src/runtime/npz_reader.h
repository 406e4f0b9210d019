#pragma once
// NumPy weight archives: .npy arrays (format versions 1-3, little-endian numeric
// dtypes, C or Fortran order) and .npz zip files of them (stored or deflated).
#include <cstddef>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/dtype.h"
#include "runtime/tensor.h"

namespace vocalet::runtime {

struct NpyArray {
    DType dtype = DType::F32;
    Shape shape;
    bool fortranOrder = false;
    std::vector<std::byte> data;  // elements × dtypeSize bytes, little-endian
    // float32 in C (row-major) order whatever the stored order.
    Tensor toTensor() const;
};

// Parses one .npy image; `label` names it in errors. Throws vocalet::Error.
NpyArray parseNpy(std::span<const std::byte> bytes, std::string_view label);

class NpzFile {
public:
    // Reads every array of the archive; names lose their ".npy" suffix.
    static NpzFile open(const std::filesystem::path& path);

    std::vector<std::string> names() const;
    bool contains(const std::string& name) const { return arrays_.count(name) != 0; }
    // Throws vocalet::Error when the array is missing.
    const NpyArray& array(const std::string& name) const;
    Tensor toTensor(const std::string& name) const { return array(name).toTensor(); }

private:
    std::filesystem::path path_;
    std::map<std::string, NpyArray> arrays_;
};

}  // namespace vocalet::runtime
