#pragma once
// The signed list of downloadable models on the content server. The signature
// (Ed25519) covers the canonical form of the "models" value: compact JSON with the
// keys of every object sorted and "/" written plainly.
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pipeline/model_info.h"
#include "platform/http_client.h"

namespace vocalet {

struct Manifest {
    std::vector<ModelInfo> models;
    std::string signature;  // base64 of the 64-byte signature
    bool operator==(const Manifest&) const = default;
};

void to_json(nlohmann::json& j, const Manifest& manifest);
void from_json(const nlohmann::json& j, Manifest& manifest);

class ModelManifest {
public:
    class ManifestError : public Error {
    public:
        enum class Kind { invalidSignature, invalidPublicKey };
        explicit ManifestError(Kind kind);
        Kind kind() const { return kind_; }

    private:
        Kind kind_;
    };

    // The document could not be read as a manifest (not JSON, a member missing or of
    // another type).
    class DecodingError : public Error {
    public:
        using Error::Error;
    };

    // The content server and verification key of the build, the shared HTTP client.
    ModelManifest();
    // contentServer: base address such as "https://example.com"; publicKey: base64 of
    // the 32-byte Ed25519 key.
    ModelManifest(std::string contentServer, std::string publicKey, std::shared_ptr<HttpClient> client);

    // "<content server>/models/manifest.json"
    std::string manifestURL() const;
    // Whether the build names a content server at all (a build without one has no
    // manifest to fetch and nothing to download).
    bool hasContentServer() const { return !contentServer_.empty(); }

    // Downloads, decodes and verifies the manifest; the models in document order.
    // Throws HttpError, DecodingError or ManifestError. Blocks: call it off the main
    // thread, or use fetchManifestAsync.
    std::vector<ModelInfo> fetchManifest() const;
    // The same on the shared background pool.
    std::future<std::vector<ModelInfo>> fetchManifestAsync() const;

    // Decodes a manifest document; throws DecodingError.
    static Manifest decodeManifest(std::string_view document);
    // The canonical bytes of the document's "models" value. Throws DecodingError when
    // the bytes are not JSON, ManifestError (invalidSignature) when there is no
    // "models" member in a top-level object.
    static std::string canonicalModelsData(std::string_view document);
    // Returns when the signature (base64) of the canonical bytes verifies against the
    // verification key; throws ManifestError otherwise.
    void verifyManifestSignature(std::string_view canonical, std::string_view signature) const;

private:
    std::string contentServer_;
    std::string publicKey_;
    std::shared_ptr<HttpClient> client_;
};

}  // namespace vocalet
