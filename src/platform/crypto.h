#pragma once
// Standard cryptography on OpenSSL 3. Byte strings are std::string.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vocalet::crypto {

class CryptoError : public Error {
public:
    enum class Kind { incorrectParameterSize, authenticationFailure, internal };
    CryptoError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

std::string randomBytes(size_t count);
std::string sha256(std::string_view data);        // 32 raw bytes

// SHA-256 over data given piece by piece (files too large to hold whole).
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;
    void update(std::string_view data);
    // The digest as 32 raw bytes; the hasher is spent afterwards.
    std::string finish();

private:
    void* ctx_;
};
std::string sha256Hex(std::string_view data);     // 64 lower-case hex digits
std::string hexEncode(std::string_view bytes);
std::optional<std::string> hexDecode(std::string_view hex);
std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);

// HKDF with SHA-256 (extract then expand).
std::string hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info, size_t length);

// AES-256-GCM in the combined form: 12-byte nonce, ciphertext, 16-byte tag; no associated data.
std::string aesGcmSeal(std::string_view key, std::string_view plain);
// The same with a caller-chosen 12-byte nonce (known-answer checks). A nonce must never
// be used twice with one key.
std::string aesGcmSealWithNonce(std::string_view key, std::string_view nonce, std::string_view plain);
// Throws CryptoError (incorrectParameterSize for 27 bytes or fewer, authenticationFailure
// when the tag does not verify). Never returns partial plain text.
std::string aesGcmOpen(std::string_view key, std::string_view combined);

// Ed25519 signature check; false for a malformed key or signature.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace vocalet::crypto
