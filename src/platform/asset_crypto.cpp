/*
 * Seals and opens assets with a key derived afresh on each call from the build's key material and
 * the purpose. Both directions must name the same purpose, since it selects both the salt and the
 * info string.
 */
#include "platform/asset_crypto.h"

#include "build_settings.h"
#include "platform/crypto.h"

namespace vocalet {
namespace {

std::string saltFor(AssetPurpose purpose) {
    const char* hex = purpose == AssetPurpose::model ? build::kAssetModelSaltHex : build::kAssetConfigSaltHex;
    // The build checks that both salts are 64 hex digits.
    return crypto::hexDecode(hex).value_or(std::string());
}

}  // namespace

std::string deriveDataKey(AssetPurpose purpose) {
    const char* info = purpose == AssetPurpose::model ? "vocalet-model" : "vocalet-config";
    // 32 bytes is the key length of AES-256. Changing any input here makes assets sealed earlier
    // unreadable.
    return crypto::hkdfSha256(build::kAssetKeyMaterial, saltFor(purpose), info, 32);
}

std::string encryptData(std::string_view plain, AssetPurpose purpose) {
    return crypto::aesGcmSeal(deriveDataKey(purpose), plain);
}

std::string decryptData(std::string_view sealed, AssetPurpose purpose) {
    // 28 bytes is the shortest input passed on; anything less throws before a key is derived.
    if (sealed.size() <= 27)
        throw crypto::CryptoError(crypto::CryptoError::Kind::incorrectParameterSize, "The sealed data is too short");
    return crypto::aesGcmOpen(deriveDataKey(purpose), sealed);
}

}  // namespace vocalet
