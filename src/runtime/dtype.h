#pragma once
// Element types of weight files (safetensors and npy) and their conversion to float32.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vocalet::runtime {

enum class DType { F64, F32, F16, BF16, I64, I32, I16, I8, U64, U32, U16, U8, Bool };

size_t dtypeSize(DType type);
// The safetensors spelling: "F32", "BF16", "U32", "BOOL", ...
std::string_view dtypeName(DType type);
std::optional<DType> dtypeFromName(std::string_view name);
bool isFloatType(DType type);

float bf16ToFloat(uint16_t bits);
float f16ToFloat(uint16_t bits);
// Round to nearest, ties to even; NaN stays NaN.
uint16_t floatToBf16(float value);
uint16_t floatToF16(float value);

// Converts `count` little-endian elements of `type` starting at `bytes` (any alignment) to float.
void convertToFloat(DType type, const std::byte* bytes, size_t count, float* out);

}  // namespace vocalet::runtime
