/*
 * Seals and opens byte strings under the two asset purposes and pins down the key derivation, the
 * box size and the kinds of failure. The purpose picks the key, so a box opens only under the
 * purpose it was sealed with. Failures go through failureOf, which lets the tests tell input too
 * short to be a box from input that does not authenticate.
 */
#include <gtest/gtest.h>

#include <string>

#include "build_settings.h"
#include "platform/asset_crypto.h"
#include "platform/crypto.h"

namespace vocalet {
namespace {

using crypto::CryptoError;

// Byte i is i * 7 + 3 modulo 256, so 3, 10, 17 and so on. The pattern repeats only after 256
// bytes, which makes lost or shifted bytes show up in a comparison.
std::string plainOfSize(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i * 7 + 3));
    return s;
}

// Runs fn; returns the error kind it threw, and fails when it returned bytes instead.
CryptoError::Kind failureOf(const std::function<std::string()>& fn) {
    // When nothing is thrown, the failure is recorded and internal is returned, a kind no test
    // here expects. Exceptions of other types are not caught and fail the test by themselves.
    try {
        std::string bytes = fn();
        ADD_FAILURE() << "returned " << bytes.size() << " bytes instead of failing";
    } catch (const CryptoError& e) {
        return e.kind();
    }
    return CryptoError::Kind::internal;
}

TEST(AssetCrypto, KeysComeFromTheBuildMaterialSaltsAndLabels) {
    const std::string model = deriveDataKey(AssetPurpose::model);
    const std::string config = deriveDataKey(AssetPurpose::config);
    EXPECT_EQ(model.size(), 32u);
    EXPECT_NE(model, config);
    // The same purpose must always give the same key, or a box sealed earlier could not be opened
    // later.
    EXPECT_EQ(model, deriveDataKey(AssetPurpose::model));
    // Key material as its 64 UTF-8 bytes (not hex-decoded); salts as 32 raw bytes.
    ASSERT_EQ(std::string(build::kAssetKeyMaterial).size(), 64u);
    // The key is rebuilt here from its parts, so a change to the material, salt, label or length
    // fails this test. Such a change would also make boxes sealed with the old key impossible to
    // open.
    EXPECT_EQ(model, crypto::hkdfSha256(build::kAssetKeyMaterial, *crypto::hexDecode(build::kAssetModelSaltHex),
                                        "vocalet-model", 32));
    EXPECT_EQ(config, crypto::hkdfSha256(build::kAssetKeyMaterial, *crypto::hexDecode(build::kAssetConfigSaltHex),
                                         "vocalet-config", 32));
}

TEST(AssetCrypto, SealedSizeIsPlainPlus28AndRoundTrips) {
    for (size_t n : {0u, 1u, 100u, 4096u}) {
        const std::string plain = plainOfSize(n);
        for (AssetPurpose p : {AssetPurpose::model, AssetPurpose::config}) {
            const std::string sealed = encryptData(plain, p);
            EXPECT_EQ(sealed.size(), n + 28) << n;
            EXPECT_EQ(decryptData(sealed, p), plain) << n;
        }
    }
}

TEST(AssetCrypto, SealingTwiceGivesDifferentBoxesOfTheSameBytes) {
    const std::string plain = plainOfSize(100);
    const std::string a = encryptData(plain, AssetPurpose::config);
    const std::string b = encryptData(plain, AssetPurpose::config);
    // Equal contents cannot be recognised by comparing boxes; they have to be opened first.
    EXPECT_NE(a, b);
    EXPECT_EQ(decryptData(a, AssetPurpose::config), plain);
    EXPECT_EQ(decryptData(b, AssetPurpose::config), plain);
}

TEST(AssetCrypto, WrongPurposeFailsBothWays) {
    const std::string plain = plainOfSize(100);
    EXPECT_EQ(failureOf([&] { return decryptData(encryptData(plain, AssetPurpose::model), AssetPurpose::config); }),
              CryptoError::Kind::authenticationFailure);
    EXPECT_EQ(failureOf([&] { return decryptData(encryptData(plain, AssetPurpose::config), AssetPurpose::model); }),
              CryptoError::Kind::authenticationFailure);
}

TEST(AssetCrypto, FlippingAnyByteMakesOpeningFail) {
    const std::string sealed = encryptData(plainOfSize(100), AssetPurpose::model);
    // The loop covers all 128 bytes, 100 of contents and 28 of overhead, so no part of a box can
    // change unnoticed. XOR with 1 always alters the byte.
    for (size_t i = 0; i < sealed.size(); ++i) {
        std::string damaged = sealed;
        damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
        EXPECT_EQ(failureOf([&] { return decryptData(damaged, AssetPurpose::model); }),
                  CryptoError::Kind::authenticationFailure)
            << "byte " << i;
    }
}

TEST(AssetCrypto, TooShortInputsAreRejectedBeforeAnyKeyIsTried) {
    // 27 is one byte below the smallest box, so it marks the edge of the size check.
    for (size_t n : {0u, 12u, 27u}) {
        EXPECT_EQ(failureOf([&] { return decryptData(std::string(n, '\x5a'), AssetPurpose::config); }),
                  CryptoError::Kind::incorrectParameterSize)
            << n;
    }
    // 28 bytes sealed from an empty file open to an empty file.
    const std::string empty = encryptData("", AssetPurpose::config);
    ASSERT_EQ(empty.size(), 28u);
    EXPECT_EQ(decryptData(empty, AssetPurpose::config), "");
    // 28 bytes that are not a box are an authentication failure, not a size error.
    EXPECT_EQ(failureOf([&] { return decryptData(std::string(28, '\0'), AssetPurpose::config); }),
              CryptoError::Kind::authenticationFailure);
}

}  // namespace
}  // namespace vocalet
