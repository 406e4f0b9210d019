#pragma once
// Encrypted assets (.enc): AES-256-GCM sealed boxes in the combined form, keyed per
// purpose by HKDF-SHA256 over the build's asset key material and salts.
#include <string>
#include <string_view>

namespace vocalet {

enum class AssetPurpose { model, config };

std::string deriveDataKey(AssetPurpose purpose);
// Seals bytes for shipping; throws crypto::CryptoError when the cryptography layer fails.
std::string encryptData(std::string_view plain, AssetPurpose purpose);
// Opens a sealed asset; throws crypto::CryptoError (too short, wrong key, damaged).
std::string decryptData(std::string_view sealed, AssetPurpose purpose);

}  // namespace vocalet
