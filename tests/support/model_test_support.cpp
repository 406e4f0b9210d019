/*
 * Makes the signed model manifests that tests feed to the model code. A SigningKey creates a new
 * Ed25519 pair in memory, gives out the public half for the verifier and signs with the private
 * half; modelEntry describes an archive from its real bytes, and signedManifest joins such entries
 * with a signature over them.
 */
#include "support/model_test_support.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/crypto.h"

namespace vocalet::testing {
namespace {
// The key is held as void*, which keeps the OpenSSL types out of the header; this turns it back.
EVP_PKEY* pkey(void* p) { return static_cast<EVP_PKEY*>(p); }
}  // namespace

SigningKey::SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    if (!key_) throw std::runtime_error("cannot make an Ed25519 key");
}

SigningKey::~SigningKey() { EVP_PKEY_free(pkey(key_)); }

std::string SigningKey::publicKeyBase64() const {
    unsigned char raw[32];
    // The length goes in as the room available and comes back as the bytes written, 32 for
    // Ed25519.
    size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(pkey(key_), raw, &len) != 1) throw std::runtime_error("no public key");
    return crypto::base64Encode(std::string_view(reinterpret_cast<const char*>(raw), len));
}

std::string SigningKey::sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t len = sizeof sig;
    // No digest is named because Ed25519 hashes the message itself, and it signs in one call
    // rather than in updates.
    bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey(key_)) == 1 &&
              EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    // Freed before the result is checked, so the throw below leaks nothing.
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("cannot sign");
    return crypto::base64Encode(std::string_view(reinterpret_cast<const char*>(sig), len));
}

std::string signedManifest(const std::vector<ModelInfo>& models, const SigningKey& key) {
    nlohmann::json list = models;
    // The signature covers the compact dump of the list, while the document is written with an
    // indent of 2. A verifier therefore has to parse the models and dump them compactly again; the
    // library's sorted keys make both dumps equal.
    nlohmann::json doc = {{"models", list}, {"signature", key.sign(list.dump())}};
    return doc.dump(2);
}

ModelInfo modelEntry(const std::string& name, const std::string& category, const std::string& archive,
                     const std::string& url) {
    ModelInfo m;
    m.name = name;
    m.category = category;
    m.version = "1.0";
    m.description = "Test model " + name;
    m.size = static_cast<int64_t>(archive.size());
    m.minAppVersion = "1.0.0";
    m.downloadURL = url;
    // Hash and size both come from the archive's bytes, so they match a download only if exactly
    // these bytes are served.
    m.sha256 = crypto::sha256Hex(archive);
    return m;
}

}  // namespace vocalet::testing
