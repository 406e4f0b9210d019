/*
 * Runs the HTTP client against a local server inside the test process and checks requests,
 * redirects, timeouts, downloads and address parsing. send returns the whole response and treats
 * an error status as an ordinary answer, while transport problems arrive as an HttpError with a
 * kind. download writes to a temporary file in the given folder, reports progress, hands the file
 * to the finished handler and removes it afterwards. Tests therefore look at the file inside that
 * handler and check later that the folder is empty.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/http_server.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;
using testing::HttpServer;
using testing::TempDir;

HttpRequest get(const std::string& url) {
    HttpRequest r;
    r.url = url;
    return r;
}

// Only direct entries are counted, which is enough to notice a temporary file left behind by a
// download.
size_t entriesIn(const fs::path& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

TEST(HttpClientTest, SendsMethodHeadersAndBodyAndReturnsTheWholeResponse) {
    HttpServer server;
    server.post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 201;
        res.set_header("X-Seen", req.get_header_value("X-Token"));
        res.set_content("got:" + req.body, "text/plain");
    });
    HttpRequest request;
    request.method = "POST";
    request.url = server.url("/echo");
    request.headers = {{"X-Token", "abc"}, {"Content-Type", "application/json"}};
    request.body = R"({"a":1})";
    HttpResponse response = makeHttpClient()->send(request);
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, R"(got:{"a":1})");
    // The server sent "X-Seen", so finding it as "x-seen" shows that header lookup ignores case.
    EXPECT_EQ(response.header("x-seen").value_or(""), "abc");
    EXPECT_FALSE(response.header("X-Missing").has_value());

    // The server's own log shows what really went over the wire, apart from what the client
    // reports.
    auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].header("Content-Type"), "application/json");
    EXPECT_EQ(log[0].body, R"({"a":1})");
}

TEST(HttpClientTest, AnErrorStatusIsAResponseNotAFailure) {
    HttpServer server;
    server.serve("/broken", "<html>oops</html>", 500, "text/html");
    HttpResponse response = HttpClient::shared()->send(get(server.url("/broken")));
    // Nothing is thrown for a 500 or a 404, so callers have to look at the status before they use
    // the body.
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "<html>oops</html>");
    EXPECT_EQ(makeHttpClient()->send(get(server.url("/nothing-here"))).status, 404);
}

TEST(HttpClientTest, FollowsRedirectsOnlyToHttpAddresses) {
    HttpServer server;
    server.serve("/final", "here");
    server.get("/moved", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(server.url("/final")); });
    // If this were followed, a remote server could make the client read a local file and return it
    // as the body.
    server.get("/to-file", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
    auto client = makeHttpClient();
    HttpResponse response = client->send(get(server.url("/moved")));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "here");
    try {
        client->send(get(server.url("/to-file")));
        ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::invalidURL);
        // A refused first address has the kind invalidURL as well; the word "redirected" is what
        // tells the two apart.
        EXPECT_NE(std::string(e.what()).find("redirected"), std::string::npos) << e.what();
    }
}

TEST(HttpClientTest, RefusesAddressesThatAreNotHttpWithoutSendingAnything) {
    HttpServer server;
    const std::string port = std::to_string(server.port());
    // The entries with the live port would reach the running server if the client guessed a scheme
    // or tried HTTP anyway, and the request would then appear in its log.
    const std::vector<std::string> bad = {
        "", "not an address", "/models/manifest.json", "127.0.0.1:" + port + "/x", "file:///etc/passwd",
        "ftp://127.0.0.1:" + port + "/x", "gopher://127.0.0.1:" + port + "/", "http://", "http://exa mple.com/",
    };
    auto client = makeHttpClient();
    for (const auto& url : bad) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(isValidHttpUrl(url));
        try {
            client->send(get(url));
            ADD_FAILURE() << "no error";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), HttpError::Kind::invalidURL);
            EXPECT_NE(std::string(e.what()).find("not a valid http or https address"), std::string::npos);
        }
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(isValidHttpUrl("https://example.com/models/a.zip"));
    EXPECT_TRUE(isValidHttpUrl(server.url("/x")));
}

TEST(HttpClientTest, ReportsARefusedConnection) {
    int port;
    {
        // Starting a server and letting it go out of scope yields a port that was free a moment
        // ago and now has no listener, so the connection is refused rather than left hanging.
        HttpServer gone;
        port = gone.port();
    }
    try {
        makeHttpClient()->send(get("http://127.0.0.1:" + std::to_string(port) + "/"));
        ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::cannotConnect);
    }
}

// The server answers only once the client has given up (or after a minute): a client
// that waited for the answer would get "late" instead of the error.
TEST(HttpClientTest, AServerThatStaysSilentTimesOut) {
    // These are declared before the server so that they are destroyed after it, because its
    // handler uses them from another thread.
    std::mutex lock;
    std::condition_variable changed;
    bool givenUp = false;
    HttpServer server;
    server.get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock guard(lock);
        // The predicate covers wake-ups without cause and the case where the flag was set before
        // the wait began.
        changed.wait_for(guard, std::chrono::seconds(60), [&] { return givenUp; });
        res.set_content("late", "text/plain");
    });
    HttpRequest request = get(server.url("/slow"));
    // One second against the handler's sixty leaves a wide margin, so a slow machine does not turn
    // the timeout into an answer.
    request.timeoutSeconds = 1;
    try {
        makeHttpClient()->send(request);
        ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::timedOut);
        EXPECT_STREQ(e.what(), "The request timed out");
    }
    {
        // The flag is set under the lock so that the handler cannot test it, miss the notification
        // and then sleep out the rest of its minute.
        std::lock_guard guard(lock);
        givenUp = true;
    }
    changed.notify_all();
}

TEST(HttpClientTest, DownloadsIntoAPrivateTemporaryFileWithProgress) {
    TempDir dir;
    HttpServer server;
    std::string body(300000, '\0');
    // The bytes run through all 256 values, zero included, so a body handled as text would be cut
    // or changed.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    server.serve("/blob", body);

    std::vector<std::pair<int64_t, int64_t>> progress;
    fs::path seenFile;
    std::string seenBody;
    unsigned seenMode = 0;
    long seenStatus = 0;
    DownloadHandlers handlers;
    handlers.progress = [&](int64_t written, int64_t expected) { progress.emplace_back(written, expected); };
    // Contents and mode are read here because the file is gone by the time download returns.
    handlers.finished = [&](const fs::path& file, const HttpResponse& head) {
        seenFile = file;
        seenBody = testing::slurp(file);
        seenMode = testing::fileMode(file);
        seenStatus = head.status;
    };
    makeHttpClient()->download(get(server.url("/blob")), dir.path(), handlers);

    EXPECT_EQ(seenBody, body);
    EXPECT_EQ(seenStatus, 200);
    // 0600 lets only the owner read the file while it is being filled.
    EXPECT_EQ(seenMode, 0600u);
    EXPECT_EQ(seenFile.parent_path(), dir.path());
    EXPECT_FALSE(fs::exists(seenFile));
    EXPECT_EQ(entriesIn(dir.path()), 0u);
    // At least two reports are needed, so progress has to arrive during the transfer and not just
    // once at the end.
    ASSERT_GE(progress.size(), 2u);
    int64_t last = 0;
    for (auto [written, expected] : progress) {
        // Each report must be higher than the one before, starting above zero; a repeated or empty
        // report would fail here.
        EXPECT_GT(written, last);
        EXPECT_EQ(expected, static_cast<int64_t>(body.size()));
        last = written;
    }
    EXPECT_EQ(last, static_cast<int64_t>(body.size()));
}

TEST(HttpClientTest, ADownloadWithoutALengthReportsAnUnknownTotal) {
    TempDir dir;
    HttpServer server;
    server.get("/chunked", [](const httplib::Request&, httplib::Response& res) {
        // The provider is called with the bytes sent so far: at 0, 1000 and 2000 it sends a block,
        // and at 3000 it ends the body. A chunked response carries no Content-Length, so the
        // client cannot know the total.
        res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
            if (offset >= 3000) {
                sink.done();
                return true;
            }
            std::string block(1000, 'x');
            sink.write(block.data(), block.size());
            return true;
        });
    });
    std::vector<int64_t> expected;
    int64_t written = 0;
    DownloadHandlers handlers;
    handlers.progress = [&](int64_t w, int64_t e) {
        written = w;
        expected.push_back(e);
    };
    bool finished = false;
    handlers.finished = [&](const fs::path& file, const HttpResponse&) { finished = testing::slurp(file) == std::string(3000, 'x'); };
    makeHttpClient()->download(get(server.url("/chunked")), dir.path(), handlers);
    EXPECT_TRUE(finished);
    EXPECT_EQ(written, 3000);
    ASSERT_FALSE(expected.empty());
    // -1 stands for an unknown total, so code showing progress must not divide by it.
    for (int64_t e : expected) EXPECT_EQ(e, -1);
}

TEST(HttpClientTest, ATruncatedBodyFailsAndLeavesNoFile) {
    TempDir dir;
    HttpServer server;
    server.get("/cut", [](const httplib::Request&, httplib::Response& res) {
        // The response promises 10000 bytes. The first call sends 5000, and the next one, at
        // offset 5000, returns false, which drops the connection.
        res.set_content_provider(10000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset > 0) return false;  // drop the connection half-way
            std::string half(5000, 'y');
            sink.write(half.data(), half.size());
            return true;
        });
    });
    bool finished = false;
    DownloadHandlers handlers;
    handlers.finished = [&](const fs::path&, const HttpResponse&) { finished = true; };
    try {
        makeHttpClient()->download(get(server.url("/cut")), dir.path(), handlers);
        ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::connectionLost);
    }
    // The finished handler is not called for a partial body, so a handler may rely on having the
    // complete file.
    EXPECT_FALSE(finished);
    EXPECT_EQ(entriesIn(dir.path()), 0u);
}

TEST(HttpClientTest, AnErrorFromTheFinishedHandlerPassesThroughAndTheFileGoes) {
    TempDir dir;
    HttpServer server;
    server.serve("/blob", "data");
    DownloadHandlers handlers;
    // This is the general Error and not an HttpError, as a handler's own failure would be; the
    // temporary file must go in this case too.
    handlers.finished = [](const fs::path&, const HttpResponse&) { throw Error("handler failed"); };
    EXPECT_THROW(makeHttpClient()->download(get(server.url("/blob")), dir.path(), handlers), Error);
    EXPECT_EQ(entriesIn(dir.path()), 0u);

    // With finished cleared, only the progress handler can throw in the second half.
    handlers.finished = nullptr;
    handlers.progress = [](int64_t, int64_t) { throw Error("progress failed"); };
    try {
        makeHttpClient()->download(get(server.url("/blob")), dir.path(), handlers);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        // The exact message shows that the handler's exception comes out unchanged and is not
        // replaced by an error about an aborted transfer.
        EXPECT_STREQ(e.what(), "progress failed");
    }
    EXPECT_EQ(entriesIn(dir.path()), 0u);
}

TEST(HttpClientTest, AnUnwritableTemporaryFolderIsAFileError) {
    HttpServer server;
    server.serve("/blob", "data");
    try {
        makeHttpClient()->download(get(server.url("/blob")), "/nonexistent/vocalet-folder", {});
        ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::fileError);
    }
    // The empty log means the folder problem was found before any request was sent, so a bad
    // folder costs no transfer.
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientTest, ParseUrlGivesSchemeAndHostOfAnyScheme) {
    struct Case {
        const char* url;
        std::optional<std::pair<std::string, std::string>> parts;
    };
    const Case cases[] = {
        {"HTTPS://API.example.com:8443/v1", std::pair<std::string, std::string>{"https", "API.example.com"}},
        {"http://[::1]:8000/v1", std::pair<std::string, std::string>{"http", "[::1]"}},
        {"ftp://127.0.0.1/v1", std::pair<std::string, std::string>{"ftp", "127.0.0.1"}},
        {"file:///etc/passwd", std::pair<std::string, std::string>{"file", ""}},
        {"https://exa mple.com/v1", std::nullopt},
        {"example.com/v1", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        auto parts = parseUrl(c.url);
        // ASSERT ends the test on a mismatch, since the lines below read both optionals and may do
        // so only when both hold a value.
        ASSERT_EQ(parts.has_value(), c.parts.has_value()) << c.url;
        if (!parts) continue;
        EXPECT_EQ(parts->scheme, c.parts->first) << c.url;
        EXPECT_EQ(parts->host, c.parts->second) << c.url;
    }
}

}  // namespace
}  // namespace vocalet
