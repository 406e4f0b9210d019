#pragma once
// Downloads one model archive named by a manifest entry, checks its SHA-256, unpacks
// it into <parent>/<name> and reports progress as a stream of values. Each download
// uses a fresh downloader; the transfer runs on a thread of its own and goes on to
// its end even when the caller drops the downloader or stops reading the stream.
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "pipeline/model_info.h"
#include "platform/archive_extractor.h"
#include "platform/http_client.h"

namespace vocalet {

class ModelDownloader : public std::enable_shared_from_this<ModelDownloader> {
public:
    class DownloadError : public Error {
    public:
        enum class Kind { downloadFailed, checksumMismatch };
        // downloadFailed with its message.
        explicit DownloadError(const std::string& message);
        static DownloadError checksumMismatch();
        Kind kind() const { return kind_; }

    private:
        DownloadError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
        Kind kind_;
    };

    struct DownloadProgress {
        enum class State { downloading, completed, failed };
        State state = State::downloading;
        double fraction = 0;                // downloading: bytes written / expected total
        std::filesystem::path folder;       // completed: the folder the model was unpacked into
        std::exception_ptr error;           // failed: the failure
        // failed: the error's user-facing sentence.
        std::string errorDescription() const;
    };

    // Zero or more `downloading` values, then one `completed` or `failed`, then the end.
    // The buffer is unbounded: no value is dropped.
    class ProgressStream {
    public:
        // The next value, waiting for it; none once the stream has ended.
        std::optional<DownloadProgress> next();

    private:
        friend class ModelDownloader;
        void yield(DownloadProgress value);
        void finish();
        std::mutex mutex_;
        std::condition_variable cv_;
        std::deque<DownloadProgress> values_;
        bool finished_ = false;
    };

    // What one model archive may unpack to: 16 GiB, several times the largest model
    // (the float weights of a model of 0.6 billion parameters are about 2.5 GB), and
    // 1,000 entries, where a model folder holds a handful of files.
    static constexpr ArchiveLimits kArchiveLimits{16ull << 30, 1000};

    static std::shared_ptr<ModelDownloader> create(std::shared_ptr<HttpClient> client = makeHttpClient());

    // Starts the download of `model` into `parentFolder`/<name>; the request is under
    // way when this returns. A downloader serves one download.
    std::shared_ptr<ProgressStream> download(const ModelInfo& model, const std::filesystem::path& parentFolder);

private:
    explicit ModelDownloader(std::shared_ptr<HttpClient> client) : client_(std::move(client)) {}
    void run(std::shared_ptr<ProgressStream> stream, ModelInfo model);
    void reportProgress(ProgressStream& stream, int64_t written, int64_t expected);
    DownloadProgress finishDownload(const std::filesystem::path& file);

    std::shared_ptr<HttpClient> client_;
    std::mutex lock_;
    std::string expectedSHA256_;
    std::optional<std::filesystem::path> destinationDir_;
};

}  // namespace vocalet
