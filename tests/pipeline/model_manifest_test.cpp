/*
 * Runs ModelManifest against a local HTTP server and checks what a fetch returns or which error it
 * raises. Most tests build a signed document from the same two entries, often alter it, serve it
 * at the manifest path and fetch it with the matching public key. Errors fall into three groups
 * that callers can tell apart: ManifestError for a bad signature or key, DecodingError for a
 * document of the wrong shape, and HttpError when no answer arrives. The canonical form of the
 * models array links these tests, since the signature is checked against that form and not against
 * the bytes received.
 */
#include "pipeline/model_manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "support/model_test_support.h"
#include "platform/crypto.h"
#include "support/http_server.h"

namespace vocalet {
namespace {

using json = nlohmann::json;
using testing::HttpServer;
using testing::SigningKey;
using Kind = ModelManifest::ManifestError::Kind;

// Must return equal entries on each call, because tests sign one result and compare the fetched
// list with another.
std::vector<ModelInfo> twoModels() {
    auto a = testing::modelEntry("parakeet-tdt-0.6b-v2-4bit", "stt", "archive-a", "https://cdn.example.com/models/a.zip");
    auto b = testing::modelEntry("gector-bert", "grammar", "archive-b", "https://cdn.example.com/models/b.zip");
    a.size = 600000000;
    return {a, b};
}

// The member order matters: manifest is built from server and key, so both must be declared before
// it. Destruction runs the other way, so the client goes before the server it talks to.
struct ManifestServer {
    SigningKey key;
    HttpServer server;
    ModelManifest manifest{server.baseUrl(), key.publicKeyBase64(), makeHttpClient()};
    void serve(const std::string& body, int status = 200, const char* type = "application/json") {
        server.serve("/models/manifest.json", body, status, type);
    }
};

// ADD_FAILURE records the miss without throwing, so a loop over cases carries on. An exception
// that the handler does not match leaves the helper and ends the whole test as a failure.
template <class F>
void expectManifestError(F&& f, Kind kind) {
    try {
        f();
        ADD_FAILURE() << "no error";
    } catch (const ModelManifest::ManifestError& e) {
        EXPECT_EQ(e.kind(), kind);
    }
}

// Checks the type alone, since nothing is read from the caught error.
template <class F>
void expectDecodingError(F&& f) {
    try {
        f();
        ADD_FAILURE() << "no error";
    } catch (const ModelManifest::DecodingError&) {
    }
}

TEST(ModelManifestTest, FetchesAndVerifiesTheModelsInDocumentOrder) {
    ManifestServer s;
    s.serve(testing::signedManifest(twoModels(), s.key));
    EXPECT_EQ(s.manifest.manifestURL(), s.server.url("/models/manifest.json"));
    EXPECT_EQ(s.manifest.fetchManifest(), twoModels());
    EXPECT_EQ(s.manifest.fetchManifestAsync().get(), twoModels());
    // Nothing is cached: each fetch asks again.
    EXPECT_EQ(s.server.requestCount("/models/manifest.json"), 2u);
    // A base address that already ends in a slash must give the same URL, without a doubled slash
    // before the path.
    ModelManifest slash(s.server.baseUrl() + "/", s.key.publicKeyBase64(), makeHttpClient());
    EXPECT_EQ(slash.manifestURL(), s.server.url("/models/manifest.json"));
}

TEST(ModelManifestTest, TheCanonicalFormIsCompactWithSortedKeysAndPlainSlashes) {
    std::string doc = R"({"signature":"x","models":[{"size":5,"name":"a","downloadURL":"https:\/\/h\/m.zip",
        "version":"1","sha256":"ab","minAppVersion":"1.0","description":"d \u00e9","category":"stt","extra":{"z":1,"b":[2]}}]})";
    EXPECT_EQ(ModelManifest::canonicalModelsData(doc),
              "[{\"category\":\"stt\",\"description\":\"d \xc3\xa9\",\"downloadURL\":\"https://h/m.zip\","
              "\"extra\":{\"b\":[2],\"z\":1},\"minAppVersion\":\"1.0\",\"name\":\"a\",\"sha256\":\"ab\",\"size\":5,"
              "\"version\":\"1\"}]");
    // Text that parses but holds no models to canonicalize counts as an invalid signature, while
    // text that cannot be parsed is a decoding error.
    expectManifestError([] { ModelManifest::canonicalModelsData("[1,2]"); }, Kind::invalidSignature);
    expectManifestError([] { ModelManifest::canonicalModelsData(R"({"signature":"x"})"); }, Kind::invalidSignature);
    expectDecodingError([] { ModelManifest::canonicalModelsData("{\"models\":"); });
    // The brackets balance, so the depth alone makes this input unacceptable. It must end in an
    // exception and not exhaust the stack.
    expectDecodingError([] { ModelManifest::canonicalModelsData(std::string(70000, '[') + std::string(70000, ']')); });
}

TEST(ModelManifestTest, TheSameModelsWrittenDifferentlyStillVerify) {
    ManifestServer s;
    json signedDoc = json::parse(testing::signedManifest(twoModels(), s.key));
    // The signature is carried over unchanged from the compact document. It still fits because it
    // covers only the canonical models array, not the layout or the members around it.
    std::string signature = signedDoc["signature"];
    // Members in another order, spread over lines, slashes escaped, unknown members outside "models".
    std::string doc = "{\n  \"generatedAt\": \"2024-01-01\",\n  \"signature\" : \"" + signature + "\",\n  \"models\": [\n";
    auto models = twoModels();
    for (size_t i = 0; i < models.size(); ++i) {
        const auto& m = models[i];
        std::string url = m.downloadURL;
        for (size_t p = url.find('/'); p != std::string::npos; p = url.find('/', p + 2)) url.replace(p, 1, "\\/");
        // Values are pasted in without JSON escaping, so the entries from twoModels must hold no
        // quotes, backslashes or control characters.
        doc += "    {\"sha256\": \"" + m.sha256 + "\", \"size\": " + std::to_string(m.size) + ", \"downloadURL\": \"" + url +
               "\",\n     \"name\": \"" + m.name + "\", \"version\": \"" + m.version + "\", \"minAppVersion\": \"" +
               m.minAppVersion + "\", \"description\": \"" + m.description + "\", \"category\": \"" + m.category +
               "\"}" + (i + 1 < models.size() ? ",\n" : "\n");
    }
    doc += "  ]\n}\n";
    s.serve(doc);
    EXPECT_EQ(s.manifest.fetchManifest(), twoModels());
}

TEST(ModelManifestTest, ChangingAnyValueBreaksTheSignature) {
    ManifestServer s;
    const std::string good = testing::signedManifest(twoModels(), s.key);
    struct Case {
        const char* what;
        std::function<void(json&)> change;
    };
    // Each change leaves the document well formed with members of the right type, so only the
    // signature check can refuse it. In the last case the signature is made over the right text,
    // since dump() writes compact JSON with sorted keys, and only the key is wrong.
    const std::vector<Case> cases = {
        {"size", [](json& d) { d["models"][0]["size"] = 600000001; }},
        {"download address", [](json& d) { d["models"][1]["downloadURL"] = "https://evil.example.com/b.zip"; }},
        {"checksum", [](json& d) { d["models"][0]["sha256"] = std::string(64, '0'); }},
        {"name", [](json& d) { d["models"][0]["name"] = "other"; }},
        {"an entry dropped", [](json& d) { d["models"].erase(1); }},
        {"entries swapped", [](json& d) { std::swap(d["models"][0], d["models"][1]); }},
        {"an unknown member added to an entry", [](json& d) { d["models"][0]["note"] = "x"; }},
        {"another key's signature", [](json& d) { d["signature"] = SigningKey().sign(d["models"].dump()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Parsed afresh for each case so that changes do not add up.
        json doc = json::parse(good);
        c.change(doc);
        s.serve(doc.dump());
        expectManifestError([&] { s.manifest.fetchManifest(); }, Kind::invalidSignature);
    }
}

TEST(ModelManifestTest, SignatureTextsThatAreNotStrictBase64AreInvalidSignatures) {
    ManifestServer s;
    json doc = json::parse(testing::signedManifest(twoModels(), s.key));
    std::string sig = doc["signature"];
    // The newline sits between two complete groups of four characters, where a lenient decoder
    // would skip it. The 40-character piece is well-formed base64 but decodes to only 30 bytes, so
    // the length has to be checked as well as the alphabet.
    const std::vector<std::string> bad = {
        "", "not base64!", sig.substr(0, 44) + "\n" + sig.substr(44), sig + " ", sig.substr(0, 86) + "=A",
        sig.substr(0, 40), "====", std::string("AAAA*AAA"),
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        doc["signature"] = text;
        s.serve(doc.dump());
        expectManifestError([&] { s.manifest.fetchManifest(); }, Kind::invalidSignature);
    }
}

TEST(ModelManifestTest, AnUnusableVerificationKeyIsInvalidPublicKey) {
    SigningKey key;
    HttpServer server;
    server.serve("/models/manifest.json", testing::signedManifest(twoModels(), key));
    std::string raw31 = crypto::base64Encode(std::string(31, 'k'));
    // The document served is correctly signed throughout, so only the key can cause the error.
    // raw31 is valid base64 of 31 bytes, and the last value is the right key with a newline after
    // it, which must not be trimmed away.
    for (const std::string& publicKey : {std::string(), std::string("not a key!"), raw31, key.publicKeyBase64() + "\n"}) {
        SCOPED_TRACE(publicKey);
        ModelManifest manifest(server.baseUrl(), publicKey, makeHttpClient());
        try {
            manifest.fetchManifest();
            ADD_FAILURE() << "no error";
        } catch (const ModelManifest::ManifestError& e) {
            EXPECT_EQ(e.kind(), Kind::invalidPublicKey);
            EXPECT_STREQ(e.what(), "Embedded manifest public key is invalid");
        }
    }
    // The counterpart with the unaltered key shows that the same served document does verify.
    ModelManifest good(server.baseUrl(), key.publicKeyBase64(), makeHttpClient());
    EXPECT_EQ(good.fetchManifest().size(), 2u);
    EXPECT_STREQ(ModelManifest::ManifestError(Kind::invalidSignature).what(),
                 "Model manifest signature verification failed");
}

TEST(ModelManifestTest, DocumentsThatAreNotManifestsAreDecodingErrors) {
    ManifestServer s;
    json good = json::parse(testing::signedManifest(twoModels(), s.key));
    struct Case {
        const char* what;
        std::string body;
        int status = 200;
    };
    // Damages the second entry, whereas the next helper damages the first: one bad entry anywhere
    // makes the whole document fail, and the sound one is not returned alone.
    auto without = [&](const char* member) {
        json d = good;
        d["models"][1].erase(member);
        return d.dump();
    };
    // The old signature stays in place and no longer fits the changed models, yet a DecodingError
    // is expected. The shape of the entries must therefore be checked before the signature.
    auto with = [&](const char* member, json value) {
        json d = good;
        d["models"][0][member] = value;
        return d.dump();
    };
    json noSignature = good;
    noSignature.erase("signature");
    // The 500 and 404 answers count as decoding errors because of their bodies. HttpError is
    // expected only where no server answered.
    const std::vector<Case> cases = {
        {"signature missing", noSignature.dump()},
        {"entry without minAppVersion", without("minAppVersion")},
        {"entry without sha256", without("sha256")},
        {"size as text", with("size", "600")},
        {"size with a fraction", with("size", 1.5)},
        {"size as a Boolean", with("size", true)},
        {"name as a number", with("name", 7)},
        {"name null", with("name", nullptr)},
        {"models not an array", R"({"models":{},"signature":"AAAA"})"},
        {"signature not a string", R"({"models":[],"signature":5})"},
        {"top level an array", "[]"},
        {"empty body", ""},
        {"error page", "<html><body>Internal Server Error</body></html>", 500},
        {"not found", "Not Found", 404},
        // Nested far past any manifest: refused before any value is built or printed.
        {"nested 70,000 levels", "{\"models\":" + std::string(70000, '[') + std::string(70000, ']') + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        s.serve(c.body, c.status, "text/html");
        expectDecodingError([&] { s.manifest.fetchManifest(); });
    }
}

TEST(ModelManifestTest, TransportErrorsReachTheCaller) {
    SigningKey key;
    // Taken from a server that is destroyed at the end of the block, so the port is a real one on
    // which nothing listens any more.
    int port;
    {
        HttpServer gone;
        port = gone.port();
    }
    ModelManifest down("http://127.0.0.1:" + std::to_string(port), key.publicKeyBase64(), makeHttpClient());
    EXPECT_THROW(down.fetchManifest(), HttpError);
    // The asynchronous form hands over the same error through the future, so it appears at get()
    // and not at the call.
    EXPECT_THROW(down.fetchManifestAsync().get(), HttpError);
    // A build without a content server asks nobody.
    ModelManifest none("", key.publicKeyBase64(), makeHttpClient());
    EXPECT_THROW(none.fetchManifest(), HttpError);
}

TEST(ModelManifestTest, TheBuildsSettingsAreUsedByDefault) {
    std::string url = ModelManifest().manifestURL();
    std::string server = build::kContentServer;
    EXPECT_EQ(url.rfind(server.substr(0, server.find_last_not_of('/') + 1), 0), 0u);
    EXPECT_TRUE(url.ends_with("/models/manifest.json"));
}

}  // namespace
}  // namespace vocalet
