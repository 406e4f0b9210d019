#pragma once
// Helpers of the model tests: an Ed25519 key pair made for the test, signed manifest
// documents, and model entries served by the loopback server.
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/model_info.h"

namespace vocalet::testing {

class SigningKey {
public:
    SigningKey();
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    std::string publicKeyBase64() const;
    // Base64 of the 64-byte signature.
    std::string sign(std::string_view message) const;

private:
    void* key_;
};

// {"models":[...],"signature":...}, signed over the compact sorted-key form.
std::string signedManifest(const std::vector<ModelInfo>& models, const SigningKey& key);

// A manifest entry whose archive is `archive`, served at `url`.
ModelInfo modelEntry(const std::string& name, const std::string& category, const std::string& archive,
                     const std::string& url);

}  // namespace vocalet::testing
