/*
 * Looks up element types in one table of names and byte sizes, and converts stored elements to
 * float32. convertToFloat() picks a loop by type: a copy for F32, a cast for the types C++ has
 * itself, bit work for the two 16-bit floats. The conversions back to bf16 and f16 take a single
 * value and work on its bits.
 */
#include "runtime/dtype.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "runtime/cpu_features.h"

namespace vocalet::runtime {
namespace {

struct DTypeEntry {
    DType type;
    std::string_view name;
    size_t size;
};

constexpr DTypeEntry kTypes[] = {
    {DType::F64, "F64", 8}, {DType::F32, "F32", 4}, {DType::F16, "F16", 2},   {DType::BF16, "BF16", 2},
    {DType::I64, "I64", 8}, {DType::I32, "I32", 4}, {DType::I16, "I16", 2},   {DType::I8, "I8", 1},
    {DType::U64, "U64", 8}, {DType::U32, "U32", 4}, {DType::U16, "U16", 2},   {DType::U8, "U8", 1},
    {DType::Bool, "BOOL", 1},
};

const DTypeEntry& entry(DType type) {
    for (const auto& e : kTypes)
        if (e.type == type) return e;
    // This is F32, so the table's second row has to stay where it is; only a value outside the
    // enumerators gets here.
    return kTypes[1];
}

template <class T>
void convertPlain(const std::byte* bytes, size_t count, float* out) {
    for (size_t i = 0; i < count; ++i) {
        T v;
        // memcpy because the bytes may sit at any alignment; it reads them in the host's byte
        // order.
        std::memcpy(&v, bytes + i * sizeof(T), sizeof(T));
        out[i] = static_cast<float>(v);
    }
}

// bf16 is the top half of a float32.
VOCALET_VECTORIZED(convertBf16, (const uint8_t* b, size_t count, float* out), (b, count, out)) {
    for (size_t i = 0; i < count; ++i) {
        // Built from single bytes, so alignment and host byte order don't matter: bytes 80 3F give
        // 0x3F800000, which is 1.0.
        uint32_t bits = (static_cast<uint32_t>(b[2 * i]) | (static_cast<uint32_t>(b[2 * i + 1]) << 8)) << 16;
        out[i] = std::bit_cast<float>(bits);
    }
}

}  // namespace

size_t dtypeSize(DType type) { return entry(type).size; }
std::string_view dtypeName(DType type) { return entry(type).name; }

std::optional<DType> dtypeFromName(std::string_view name) {
    for (const auto& e : kTypes)
        if (e.name == name) return e.type;
    return std::nullopt;
}

bool isFloatType(DType type) {
    return type == DType::F64 || type == DType::F32 || type == DType::F16 || type == DType::BF16;
}

float bf16ToFloat(uint16_t bits) { return std::bit_cast<float>(static_cast<uint32_t>(bits) << 16); }

float f16ToFloat(uint16_t h) {
    uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    uint32_t exponent = (h >> 10) & 0x1Fu;
    uint32_t mantissa = h & 0x3FFu;
    uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {
            // Subnormal: value = mantissa · 2^-24.
            float v = static_cast<float>(mantissa) * 5.9604644775390625e-08f;
            return sign ? -v : v;
        }
    } else if (exponent == 31) {
        bits = sign | 0x7F800000u | (mantissa << 13);
    } else {
        // 112 is the difference of the biases, 127 − 15: 0x3C00 has exponent 15, which becomes
        // 127, so the result is 1.0.
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    }
    return std::bit_cast<float>(bits);
}

uint16_t floatToBf16(float value) {
    uint32_t bits = std::bit_cast<uint32_t>(value);
    // Without this a NaN whose payload lies in the low half would be cut to infinity, or the
    // rounding could carry into the sign. Setting 0x40 keeps the mantissa non-zero.
    if (std::isnan(value)) return static_cast<uint16_t>((bits >> 16) | 0x40);
    // Adding 0x7FFF, or 0x8000 when the kept half is odd, makes a tie carry only from odd:
    // 0x3F808000 gives 0x3F80, 0x3F818000 gives 0x3F82. The largest finite floats carry into
    // infinity.
    uint32_t rounding = 0x7FFFu + ((bits >> 16) & 1u);
    return static_cast<uint16_t>((bits + rounding) >> 16);
}

uint16_t floatToF16(float value) {
    uint32_t bits = std::bit_cast<uint32_t>(value);
    uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    uint32_t absBits = bits & 0x7FFFFFFFu;
    if (absBits >= 0x7F800000u) return static_cast<uint16_t>(sign | 0x7C00u | (absBits > 0x7F800000u ? 0x200u : 0u));
    // The bound is 65520, the tie between 65504 and 65536, which goes to the even side and so to
    // infinity.
    if (absBits >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);  // rounds past 65504
    if (absBits < 0x38800000u) {
        // Subnormal or zero in half precision: round value / 2^-24 to an integer.
        float a = std::bit_cast<float>(absBits);
        // The scaled value can round up to 1024, which is 0x400, the smallest normal half, so that
        // needs no case of its own. Ties go to even in the default rounding mode.
        return static_cast<uint16_t>(sign | static_cast<uint16_t>(std::nearbyint(a * 16777216.0f)));
    }
    uint32_t mantissa = absBits & 0x7FFFFFu;
    uint32_t exponent = (absBits >> 23) - 112;
    uint32_t half = (exponent << 10) | (mantissa >> 13);
    uint32_t rest = mantissa & 0x1FFFu;
    // A carry out of the mantissa runs into the exponent and stays correct: 0x3FFFF000 gives
    // 0x3FFF, odd and at a tie, and becomes 0x4000, or 2.0.
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
    return static_cast<uint16_t>(sign | half);
}

void convertToFloat(DType type, const std::byte* bytes, size_t count, float* out) {
    if (count == 0) return;  // an empty tensor may come with no buffer at all
    switch (type) {
        case DType::F32: std::memcpy(out, bytes, count * 4); return;
        case DType::F64: convertPlain<double>(bytes, count, out); return;
        case DType::BF16: convertBf16(reinterpret_cast<const uint8_t*>(bytes), count, out); return;
        case DType::F16:
            for (size_t i = 0; i < count; ++i) {
                uint16_t v;
                std::memcpy(&v, bytes + 2 * i, 2);
                out[i] = f16ToFloat(v);
            }
            return;
        case DType::I64: convertPlain<int64_t>(bytes, count, out); return;
        case DType::I32: convertPlain<int32_t>(bytes, count, out); return;
        case DType::I16: convertPlain<int16_t>(bytes, count, out); return;
        case DType::I8: convertPlain<int8_t>(bytes, count, out); return;
        case DType::U64: convertPlain<uint64_t>(bytes, count, out); return;
        case DType::U32: convertPlain<uint32_t>(bytes, count, out); return;
        case DType::U16: convertPlain<uint16_t>(bytes, count, out); return;
        case DType::U8: convertPlain<uint8_t>(bytes, count, out); return;
        case DType::Bool:
            for (size_t i = 0; i < count; ++i) out[i] = bytes[i] != std::byte{0} ? 1.0f : 0.0f;
            return;
    }
}

}  // namespace vocalet::runtime
