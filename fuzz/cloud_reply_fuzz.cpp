// The cloud refiner's reading of a provider's reply. The first byte picks the HTTP
// status, the rest is the body. Whatever the reply, the result is the dictation or
// an accepted reply, and the API key shows neither in the error nor in the log.
#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "fuzz_support.h"
#include "refine/cloud_refiner.h"

namespace {

using namespace vocalet;

const std::string kKey = "sk-fuzz-0123456789abcdef";

// Answers every request with the reply under test; no network peer is involved.
class CannedClient final : public HttpClient {
public:
    HttpResponse response;
    HttpResponse send(const HttpRequest&) override { return response; }
    void download(const HttpRequest&, const std::filesystem::path&, const DownloadHandlers&) override {
        throw HttpError(HttpError::Kind::other, "not used");
    }
};

bool showsKey(std::string_view text) { return text.find(kKey) != std::string_view::npos; }

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "cloud_reply_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto client = std::make_shared<CannedClient>();
    static bool keyLogged = false;
    static const CloudRefiner refiner = [] {
        const auto bundle = fuzz::scratch() / "bundle";
        std::filesystem::create_directories(bundle / "DefaultConfig");
        fuzz::writeInput("bundle/DefaultConfig/system_prompt.txt", reinterpret_cast<const uint8_t*>("Tidy the text."),
                         14);
        setLogSink([](const std::string& line) { keyLogged = keyLogged || showsKey(line); });
        CloudRefinerOptions options;
        options.resourcesDirectory = bundle;
        return CloudRefiner(client, options);
    }();
    static const long statuses[] = {200, 200, 200, 200, 400, 401, 404, 429, 500, 503, 0, -1};
    if (size == 0) return 0;
    client->response.status = statuses[data[0] % std::size(statuses)];
    client->response.body = std::string(fuzz::text(data + 1, size - 1));

    CloudRefineRequest request;
    request.text = "please send the report to john tomorrow and copy jane";
    request.apiKey = kKey;
    request.baseURL = "https://api.example.com/v1";
    request.model = "fuzz-model";
    const RefineResult result = refiner.refine(request);
    if (result.error && result.text != request.text) fail("a failure changed the text");
    if (result.error && showsKey(*result.error)) fail("the key is in the error");
    if (keyLogged) fail("the key is in the log");
    return 0;
}
