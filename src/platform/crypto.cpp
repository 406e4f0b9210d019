/*
 * Wraps OpenSSL's random, digest, key derivation, cipher and signature calls in functions that
 * take views and return owned strings. Library failures are mostly thrown as CryptoError of kind
 * internal, while the decoders answer nullopt for malformed text and the signature check answers
 * false. Sealing builds a single buffer of nonce, ciphertext and tag, and opening takes that same
 * layout apart. The free functions keep no state between calls; Sha256Hasher holds a digest
 * context that takes its updates first and then one finish().
 */
#include "platform/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>

namespace vocalet::crypto {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kMaxPiece = size_t{1} << 30;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

[[noreturn]] void internal(const char* what) { throw CryptoError(CryptoError::Kind::internal, what); }

}  // namespace

std::string randomBytes(size_t count) {
    std::string out(count, '\0');
    // A count of zero gives an empty string without asking the generator.
    if (count > 0 && RAND_bytes(bytes(out), static_cast<int>(count)) != 1) internal("The random number generator failed");
    return out;
}

std::string sha256(std::string_view data) {
    std::string out(SHA256_DIGEST_LENGTH, '\0');
    if (!EVP_Digest(data.data(), data.size(), bytes(out), nullptr, EVP_sha256(), nullptr)) internal("SHA-256 failed");
    return out;
}

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || !EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr)) {
        // The destructor does not run when a constructor throws, so the context is freed here. The
        // free function accepts null, which lets one branch serve a failed allocation and a failed
        // start.
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        internal("SHA-256 failed");
    }
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Hasher::update(std::string_view data) {
    if (!EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size())) internal("SHA-256 failed");
}

std::string Sha256Hasher::finish() {
    std::string out(SHA256_DIGEST_LENGTH, '\0');
    unsigned int n = 0;
    if (!EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), bytes(out), &n)) internal("SHA-256 failed");
    return out;
}

std::string hexEncode(std::string_view in) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(in.size() * 2);
    // The unsigned type keeps the table index in 0 to 15: byte 0xAF gives 10 and 15, hence "af". A
    // negative char would shift to a negative index.
    for (unsigned char c : in) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::optional<std::string> hexDecode(std::string_view hex) {
    if (hex.size() % 2) return std::nullopt;
    // Takes both letter cases; -1 marks any other character, and one such character rejects the
    // whole text. "4f" gives 4 and 15, so the byte is 4 * 16 + 15 = 79.
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = val(hex[i]), lo = val(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

std::string base64Encode(std::string_view in) {
    // Each started group of 3 bytes becomes 4 characters: 4 bytes give 4 * (6 / 3) = 8.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    std::string out(4 * ((in.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(bytes(out), bytes(in), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    std::string clean;
    for (char c : text)
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean.push_back(c);
    // Padding is required: "TQ==" passes, while "TQ" is refused. Whitespace is already gone, so
    // wrapped lines do not upset the count.
    if (clean.size() % 4) return std::nullopt;
    std::string out(clean.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(bytes(out), bytes(clean), static_cast<int>(clean.size()));
    if (n < 0) return std::nullopt;
    size_t len = static_cast<size_t>(n);
    // EVP_DecodeBlock keeps the padding bytes as zeros; drop them.
    if (!clean.empty() && clean.back() == '=') --len;
    // Each '=' at the end stands for one byte fewer: "TQ==" decodes to 3 bytes, loses two and
    // leaves "M".
    if (clean.size() >= 2 && clean[clean.size() - 2] == '=') --len;
    out.resize(len);
    return out;
}

std::string hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info, size_t length) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) internal("HKDF is not available");
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The context keeps its own reference to the algorithm, so this one can go at once, whether or
    // not the context was made.
    EVP_KDF_free(kdf);
    if (!ctx) internal("HKDF is not available");
    char digest[] = "SHA256";
    OSSL_PARAM params[5];
    // Size 0 makes OpenSSL measure the string itself.
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    // The parameter array points at the caller's bytes without copying them, so they must stay
    // alive until the derivation is done. The casts only satisfy the non-const parameter type; the
    // inputs are not written to.
    params[1] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size());
    params[2] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
    params[3] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
    params[4] = OSSL_PARAM_construct_end();
    std::string out(length, '\0');
    // HKDF with SHA-256 can give at most 255 * 32 = 8160 bytes; a greater length fails here and
    // ends in the throw below, after the context is freed.
    int ok = EVP_KDF_derive(ctx, bytes(out), length, params);
    EVP_KDF_CTX_free(ctx);
    if (ok != 1) internal("HKDF failed");
    return out;
}

std::string aesGcmSeal(std::string_view key, std::string_view plain) {
    // Checked here too, so that a wrong key is refused before a nonce is drawn.
    if (key.size() != 32) throw CryptoError(CryptoError::Kind::incorrectParameterSize, "The key size is incorrect");
    return aesGcmSealWithNonce(key, randomBytes(kNonceSize), plain);
}

std::string aesGcmSealWithNonce(std::string_view key, std::string_view nonce, std::string_view plain) {
    if (key.size() != 32) throw CryptoError(CryptoError::Kind::incorrectParameterSize, "The key size is incorrect");
    if (nonce.size() != kNonceSize)
        throw CryptoError(CryptoError::Kind::incorrectParameterSize, "The nonce size is incorrect");
    std::string out(nonce);
    // Growing the string keeps the nonce at its front. 5 bytes of plain text make 12 + 5 + 16 = 33
    // bytes: ciphertext from offset 12, tag from offset 17.
    out.resize(kNonceSize + plain.size() + kTagSize);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The order counts: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce given, since the nonce is read with the length set before. It is read from the
    // front of the output buffer.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(out)) != 1)
        internal("AES-GCM could not be set up");
    // OpenSSL takes int lengths: feed large inputs in pieces.
    for (size_t done = 0; done < plain.size();) {
        const size_t piece = std::min(kMaxPiece, plain.size() - done);
        // GCM puts out as many bytes as it takes in, so the same offset serves both buffers and
        // any other length counts as a failure.
        if (EVP_EncryptUpdate(ctx.get(), bytes(out) + kNonceSize + done, &len, bytes(plain) + done,
                              static_cast<int>(piece)) != 1 ||
            static_cast<size_t>(len) != piece)
            internal("AES-GCM encryption failed");
        done += piece;
    }
    // The final step adds no ciphertext in GCM, but it completes the tag, which can be fetched
    // only afterwards.
    if (EVP_EncryptFinal_ex(ctx.get(), bytes(out) + kNonceSize + plain.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, bytes(out) + kNonceSize + plain.size()) != 1)
        internal("AES-GCM encryption failed");
    return out;
}

std::string aesGcmOpen(std::string_view key, std::string_view combined) {
    // 28 bytes are the least that passes: nonce and tag around an empty text, which makes n 0 and
    // skips the loop below.
    if (combined.size() <= kNonceSize + kTagSize - 1)
        throw CryptoError(CryptoError::Kind::incorrectParameterSize, "The sealed data is too short");
    if (key.size() != 32) throw CryptoError(CryptoError::Kind::incorrectParameterSize, "The key size is incorrect");
    const size_t n = combined.size() - kNonceSize - kTagSize;
    std::string plain(n, '\0');
    // A copy, because the control call that sets the tag takes a non-const pointer and the input
    // is a read-only view.
    std::string tag(combined.substr(kNonceSize + n));
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(combined)) != 1)
        internal("AES-GCM could not be set up");
    for (size_t done = 0; done < n;) {
        const size_t piece = std::min(kMaxPiece, n - done);
        if (EVP_DecryptUpdate(ctx.get(), bytes(plain) + done, &len, bytes(combined) + kNonceSize + done,
                              static_cast<int>(piece)) != 1 ||
            static_cast<size_t>(len) != piece) {
            // What has been decrypted so far is not authenticated, so it is wiped before the throw
            // releases the string's memory.
            OPENSSL_cleanse(plain.data(), plain.size());
            internal("AES-GCM decryption failed");
        }
        done += piece;
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1)
        internal("AES-GCM decryption failed");
    // The tag set above is compared in this call. Until it returns 1, the decrypted text must not
    // leave the function.
    if (EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + n, &len) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        throw CryptoError(CryptoError::Kind::authenticationFailure, "The data could not be authenticated");
    }
    return plain;
}

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), publicKey.size());
    if (!key) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing, and the message goes in whole with
    // one call. Comparing with 1 turns both a mismatch and a library error into false.
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, bytes(signature), signature.size(), bytes(message), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace vocalet::crypto
