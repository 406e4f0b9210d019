/*
 * Checks the cryptographic building blocks against published known answers, then against round
 * trips and damaged input. The known answers fix the exact output bytes, which a round trip alone
 * cannot do, since sealing and opening could share the same mistake. Error handling differs by
 * function: AES-GCM throws a CryptoError with a kind, signature checking returns false, and the
 * decoders return an empty optional.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto.h"

namespace vocalet::crypto {
namespace {

// value() throws on malformed hex, so a typing slip in a vector cannot pass as an empty string.
std::string hex(const std::string& h) { return hexDecode(h).value(); }

TEST(Hkdf, MatchesRfc5869Vectors) {
    struct Case {
        std::string ikm, salt, info;
        size_t length;
        std::string okm;
    };
    // Both cases ask for 42 bytes, more than the 32 of one SHA-256 output, so the expansion needs
    // a second block and must cut it to 10 bytes.
    const Case cases[] = {
        // Test case 1.
        {std::string(22, '\x0b'), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        // Test case 3: empty salt and info (the secure state key has an empty info).
        {std::string(22, '\x0b'), "", "", 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) EXPECT_EQ(hexEncode(hkdfSha256(c.ikm, c.salt, c.info, c.length)), c.okm);
}

// AES-256-GCM known answers (McGrew and Viega, test cases 13 and 15): the combined
// form is nonce, ciphertext, tag.
struct GcmVector {
    std::string key, nonce, plain, combinedTail;  // combinedTail = ciphertext + tag
};
// These are filled through hex() before any test runs, so a malformed digit here would end the
// whole test program instead of failing one test.
const GcmVector kGcmVectors[] = {
    {std::string(32, '\0'), std::string(12, '\0'), "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"), hex("cafebabefacedbaddecaf888"),
     hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aed"
         "f5aa0de657ba637b391aafd255"),
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e63"
     "93ba7a0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
};

TEST(AesGcm, SealsAndOpensKnownAnswers) {
    for (const auto& v : kGcmVectors) {
        const std::string combined = v.nonce + hex(v.combinedTail);
        // Fixed nonces belong in known-answer tests: GCM loses its protection when a key and nonce
        // pair is used for two messages. aesGcmSeal picks a random nonce instead.
        EXPECT_EQ(hexEncode(aesGcmSealWithNonce(v.key, v.nonce, v.plain)), hexEncode(combined));
        EXPECT_EQ(aesGcmOpen(v.key, combined), v.plain);
    }
}

TEST(AesGcm, RandomNonceRoundTripAndLayout) {
    const std::string key = randomBytes(32);
    const std::string plain = "the quick brown fox";
    const std::string a = aesGcmSeal(key, plain), b = aesGcmSeal(key, plain);
    // The 28 extra bytes are the 12-byte nonce and the 16-byte tag, so these 19 characters become
    // 47 bytes.
    EXPECT_EQ(a.size(), plain.size() + 28);
    EXPECT_NE(a.substr(0, 12), b.substr(0, 12));
    EXPECT_EQ(aesGcmOpen(key, a), plain);
    EXPECT_EQ(aesGcmOpen(key, b), plain);
    // A random nonce leads to the same bytes as sealing with that nonce explicitly.
    EXPECT_EQ(aesGcmSealWithNonce(key, a.substr(0, 12), plain), a);
}

TEST(AesGcm, RejectsShortInputsBadKeysAndTampering) {
    const std::string key = randomBytes(32);
    const std::string sealed = aesGcmSeal(key, "secret");

    // The result of fn is dropped, since only the thrown kind matters. The fallback internal
    // matches none of the kinds expected below, so a call that does not throw fails the comparison
    // too.
    auto kindOf = [](auto&& fn) {
        try {
            fn();
        } catch (const CryptoError& e) {
            return e.kind();
        }
        ADD_FAILURE() << "no CryptoError";
        return CryptoError::Kind::internal;
    };
    using K = CryptoError::Kind;
    EXPECT_EQ(kindOf([&] { aesGcmOpen(key, std::string(27, 'x')); }), K::incorrectParameterSize);
    EXPECT_EQ(kindOf([&] { aesGcmOpen(key, ""); }), K::incorrectParameterSize);
    // 16 bytes would be a proper AES-128 key, but only 32-byte keys are accepted.
    EXPECT_EQ(kindOf([&] { aesGcmOpen(std::string(16, 'k'), sealed); }), K::incorrectParameterSize);
    EXPECT_EQ(kindOf([&] { aesGcmSeal(std::string(31, 'k'), "x"); }), K::incorrectParameterSize);
    EXPECT_EQ(kindOf([&] { aesGcmSealWithNonce(key, std::string(11, 'n'), "x"); }), K::incorrectParameterSize);
    EXPECT_EQ(kindOf([&] { aesGcmOpen(randomBytes(32), sealed); }), K::authenticationFailure);
    // Sealing 6 bytes gives 34, and cutting one leaves 33. That still passes the size check, so it
    // is the tag that has to catch the loss.
    EXPECT_EQ(kindOf([&] { aesGcmOpen(key, sealed.substr(0, sealed.size() - 1)); }), K::authenticationFailure);
    // 28 bytes is the smallest box: an empty plain text.
    EXPECT_EQ(aesGcmOpen(key, aesGcmSeal(key, "")), "");
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256("abc").size(), 32u);
}

TEST(Ed25519, VerifiesRfc8032VectorAndRejectsChanges) {
    // RFC 8032 section 7.1, test 2 (one-byte message 0x72).
    const std::string pub = hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    const std::string sig = hex(
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4"
        "302aeeb00d291612bb0c00");
    EXPECT_TRUE(ed25519Verify(pub, "\x72", sig));
    EXPECT_FALSE(ed25519Verify(pub, "\x73", sig));
    std::string bad = sig;
    // Changing a single bit in the 64-byte signature is enough for it to be rejected.
    bad[5] ^= 1;
    EXPECT_FALSE(ed25519Verify(pub, "\x72", bad));
    // A 31-byte key and a 63-byte signature give false like any bad signature; the caller does not
    // have to catch anything.
    EXPECT_FALSE(ed25519Verify(pub.substr(1), "\x72", sig));
    EXPECT_FALSE(ed25519Verify(pub, "\x72", sig.substr(1)));
}

TEST(Encodings, HexAndBase64RoundTripsAndRejections) {
    // Lengths 0 to 4 go through every base64 padding case. The last string passes its length
    // explicitly, because the constructor would otherwise stop at the leading zero byte.
    for (const std::string& s : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                std::string("foob"), std::string("\x00\xff\x10", 3)}) {
        EXPECT_EQ(hexDecode(hexEncode(s)), s);
        EXPECT_EQ(base64Decode(base64Encode(s)), s);
    }
    EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64Encode("fo"), "Zm8=");
    // The line break is skipped, so wrapped base64 text decodes as if it were on one line.
    EXPECT_EQ(base64Decode("Zm9v\nYmE="), "fooba");
    EXPECT_EQ(hexDecode("ABcd"), std::string("\xab\xcd"));
    // Hex needs an even number of digits, all of them valid.
    EXPECT_FALSE(hexDecode("abc"));
    EXPECT_FALSE(hexDecode("zz"));
    // The missing "=" is an error rather than being filled in; the next input has the right length
    // but a character outside the alphabet.
    EXPECT_FALSE(base64Decode("Zm9"));
    EXPECT_FALSE(base64Decode("Zm9*"));
}

}  // namespace
}  // namespace vocalet::crypto
