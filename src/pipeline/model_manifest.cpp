/*
 * Fetches the list of downloadable models and returns it only after its Ed25519 signature has been
 * verified against the public key given at construction. The response body is parsed twice: into
 * typed entries, and into the canonical text of its "models" value, which is what the signature
 * covers. Since that text comes from the body and not from the typed entries, members that
 * decoding ignores still count in the signature. The async form works on a copy, so the original
 * object may go away meanwhile.
 */
#include "pipeline/model_manifest.h"
#include "base/json.h"

#include <nlohmann/json.hpp>

#include "base/background_pool.h"
#include "build_settings.h"
#include "platform/crypto.h"

namespace vocalet {
namespace {

using json = nlohmann::json;

// Standard base64 with "=" padding only at the end; nothing else (no line breaks).
bool isStrictBase64(std::string_view text) {
    if (text.size() % 4 != 0) return false;
    size_t padding = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        // Once a "=" has been seen, any other character fails: "QQ==" passes, "QQ=A" fails here,
        // and "Q===" fails on the padding count at the end.
        if (c == '=') {
            ++padding;
        } else if (!alphabet || padding > 0) {
            return false;
        }
    }
    return padding <= 2;
}

// Turns the library's parse exceptions into DecodingError, so callers need not handle json
// exceptions.
json parse(std::string_view document) {
    try {
        return parseJson(document);
    } catch (const json::exception& e) {
        throw ModelManifest::DecodingError(std::string("The model manifest is not valid JSON: ") + e.what());
    }
}

}  // namespace

void to_json(json& j, const Manifest& m) { j = json{{"models", m.models}, {"signature", m.signature}}; }

void from_json(const json& j, Manifest& m) {
    if (!j.is_object()) throw json::type_error::create(302, "the manifest must be an object", &j);
    const json& models = j.at("models");
    if (!models.is_array()) throw json::type_error::create(302, "'models' must be an array", &j);
    const json& signature = j.at("signature");
    if (!signature.is_string()) throw json::type_error::create(302, "'signature' must be a string", &j);
    // Entries are decoded into a local list first, so one bad entry rejects the whole manifest and
    // leaves m as it was.
    std::vector<ModelInfo> list;
    list.reserve(models.size());
    for (const auto& entry : models) list.push_back(entry.get<ModelInfo>());
    m.models = std::move(list);
    m.signature = signature.get<std::string>();
}

ModelManifest::ManifestError::ManifestError(Kind kind)
    : Error(kind == Kind::invalidSignature ? "Model manifest signature verification failed"
                                           : "Embedded manifest public key is invalid"),
      kind_(kind) {}

ModelManifest::ModelManifest() : ModelManifest(build::kContentServer, build::kManifestPublicKey, HttpClient::shared()) {}

// Trailing slashes are stripped because manifestURL adds its own: "server//" becomes "server" and
// yields "server/models/manifest.json".
ModelManifest::ModelManifest(std::string contentServer, std::string publicKey, std::shared_ptr<HttpClient> client)
    : contentServer_(std::move(contentServer)), publicKey_(std::move(publicKey)), client_(std::move(client)) {
    while (!contentServer_.empty() && contentServer_.back() == '/') contentServer_.pop_back();
}

std::string ModelManifest::manifestURL() const { return contentServer_ + "/models/manifest.json"; }

std::vector<ModelInfo> ModelManifest::fetchManifest() const {
    HttpRequest request;
    request.url = manifestURL();
    // Whatever body arrives is decoded; an error page fails as a decoding error.
    HttpResponse response = client_->send(request);
    Manifest manifest = decodeManifest(response.body);
    std::string canonical = canonicalModelsData(response.body);
    // Throws on a mismatch, so the return below is reached only with a verified list.
    verifyManifestSignature(canonical, manifest.signature);
    return std::move(manifest.models);
}

std::future<std::vector<ModelInfo>> ModelManifest::fetchManifestAsync() const {
    ModelManifest copy = *this;
    return BackgroundPool::shared().run([copy] { return copy.fetchManifest(); });
}

Manifest ModelManifest::decodeManifest(std::string_view document) {
    json j = parse(document);
    try {
        return j.get<Manifest>();
    } catch (const json::exception& e) {
        throw DecodingError(std::string("The model manifest cannot be read: ") + e.what());
    }
}

// Key order and white space in the document do not matter: {"b": 1, "a": 2} inside an entry
// becomes {"a":2,"b":1}. The signer must sign exactly this form, so a change in how it is written
// makes existing signatures fail.
std::string ModelManifest::canonicalModelsData(std::string_view document) {
    json j = parse(document);
    // A document without "models" has nothing to verify and counts as a signature failure; in
    // fetchManifest, decodeManifest has already rejected it with a DecodingError.
    if (!j.is_object() || !j.contains("models")) throw ManifestError(ManifestError::Kind::invalidSignature);
    // Objects keep their keys sorted; dump() writes compact JSON with "/" as it is.
    try {
        return j.at("models").dump();
    } catch (const json::exception& e) {
        throw DecodingError(std::string("The model manifest cannot be read: ") + e.what());
    }
}

// The order of the checks decides which error is reported: undecodable key text comes before a bad
// signature, but a decoded key of the wrong length is reported only if the signature text decodes.
void ModelManifest::verifyManifestSignature(std::string_view canonical, std::string_view signature) const {
    std::optional<std::string> key = isStrictBase64(publicKey_) ? crypto::base64Decode(publicKey_) : std::nullopt;
    if (!key) throw ManifestError(ManifestError::Kind::invalidPublicKey);
    std::optional<std::string> sig = isStrictBase64(signature) ? crypto::base64Decode(signature) : std::nullopt;
    if (!sig) throw ManifestError(ManifestError::Kind::invalidSignature);
    // An Ed25519 public key is 32 bytes long; other lengths stop here and do not reach the verify
    // call.
    if (key->size() != 32) throw ManifestError(ManifestError::Kind::invalidPublicKey);
    if (!crypto::ed25519Verify(*key, canonical, *sig)) throw ManifestError(ManifestError::Kind::invalidSignature);
}

}  // namespace vocalet
