/*
 * Downloads a model archive, checks its SHA-256 hash and installs the unpacked folder under the
 * model's name. The download call stores the expected hash and the destination under a lock, then
 * starts a detached thread that does the rest and reads them back. Progress values and one last
 * completed or failed value travel to the caller through a ProgressStream, which is finished right
 * after that last value. The archive is unpacked in a hidden folder beside the destination and
 * renamed into place only after every earlier step has succeeded.
 */
#include "pipeline/model_downloader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "base/file_util.h"
#include "platform/archive_extractor.h"
#include "platform/crypto.h"

namespace vocalet {
namespace fs = std::filesystem;
namespace {

using Progress = ModelDownloader::DownloadProgress;

// Archives are hashed in pieces of 1 MiB (1024 × 1024 bytes), so hashing needs one block of memory
// whatever the file size.
constexpr size_t kHashBlock = 1048576;

Progress failed(std::exception_ptr error) {
    Progress p;
    p.state = Progress::State::failed;
    p.error = std::move(error);
    return p;
}

// For concrete error types. The call inside passes an exception_ptr, for which the plain overload
// is preferred over this template, so it does not call itself.
template <class E>
Progress failed(const E& error) {
    return failed(std::make_exception_ptr(error));
}

// A new empty folder beside `destination`, hidden so that no listing takes it for a model.
fs::path makeSibling(const fs::path& destination, const char* role) {
    // For a destination "models/base" and the role ".unpack" the template is
    // "models/.base.unpack-XXXXXX". mkdtemp writes the unique ending into the string itself and
    // creates the folder for its owner only, which is why finishDownload widens the mode later.
    std::string name = ".";
    name.append(destination.filename().string()).append(role).append("-XXXXXX");
    std::string templ = (destination.parent_path() / name).string();
    if (!::mkdtemp(templ.data()))
        throw Error("Cannot create a folder in " + destination.parent_path().string() + ": " + errnoText(errno));
    return templ;
}

void removeQuietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// Puts the unpacked folder at `destination`, replacing whatever was there, so that
// the destination is either the old content or the whole new one.
void moveIntoPlace(const fs::path& unpacked, const fs::path& destination) {
    struct stat st {};
    // lstat also notices a dangling link, which must be moved aside like any other content. If
    // nothing is there, one rename is enough.
    if (::lstat(destination.c_str(), &st) != 0) {
        if (::rename(unpacked.c_str(), destination.c_str()) != 0)
            throw Error("Cannot move the model into " + destination.string() + ": " + errnoText(errno));
        return;
    }
    fs::path holder = makeSibling(destination, ".old");
    // The old content moves to a fresh name inside the holder, so the rename works for a folder, a
    // file or a link alike.
    fs::path previous = holder / "previous";
    if (::rename(destination.c_str(), previous.c_str()) != 0) {
        int err = errno;
        removeQuietly(holder);
        throw Error("Cannot replace " + destination.string() + ": " + errnoText(err));
    }
    if (::rename(unpacked.c_str(), destination.c_str()) != 0) {
        // Saved before the rename below tries to put the old content back, since that call may
        // change errno.
        int err = errno;
        ::rename(previous.c_str(), destination.c_str());
        removeQuietly(holder);
        throw Error("Cannot move the model into " + destination.string() + ": " + errnoText(err));
    }
    // The old content is deleted only now that the new folder stands in its place.
    removeQuietly(holder);
}

}  // namespace

ModelDownloader::DownloadError::DownloadError(const std::string& message) : DownloadError(Kind::downloadFailed, message) {}

ModelDownloader::DownloadError ModelDownloader::DownloadError::checksumMismatch() {
    return DownloadError(Kind::checksumMismatch, "The downloaded model archive does not match its checksum");
}

std::string ModelDownloader::DownloadProgress::errorDescription() const {
    if (!error) return {};
    try {
        // An exception_ptr cannot be inspected directly; rethrowing it is the way to reach its
        // message.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Blocks until a value arrives or the stream is finished. Values queued before the finish are
// still handed out first, so an empty result means that nothing more will come.
std::optional<ModelDownloader::DownloadProgress> ModelDownloader::ProgressStream::next() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !values_.empty() || finished_; });
    if (values_.empty()) return std::nullopt;
    DownloadProgress value = std::move(values_.front());
    values_.pop_front();
    return value;
}

void ModelDownloader::ProgressStream::yield(DownloadProgress value) {
    {
        std::lock_guard lock(mutex_);
        // Values that come after the finish are dropped, so the outcome must be yielded before
        // finish is called.
        if (finished_) return;
        values_.push_back(std::move(value));
    }
    cv_.notify_all();
}

void ModelDownloader::ProgressStream::finish() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    cv_.notify_all();
}

std::shared_ptr<ModelDownloader> ModelDownloader::create(std::shared_ptr<HttpClient> client) {
    // Held by a shared_ptr from the start, because download calls shared_from_this.
    return std::shared_ptr<ModelDownloader>(new ModelDownloader(std::move(client)));
}

std::shared_ptr<ModelDownloader::ProgressStream> ModelDownloader::download(const ModelInfo& model,
                                                                           const fs::path& parentFolder) {
    {
        std::lock_guard lock(lock_);
        expectedSHA256_ = model.sha256;
        if (isSafeModelName(model.name)) destinationDir_ = parentFolder / model.name;
    }
    auto stream = std::make_shared<ProgressStream>();
    // Early errors come through the stream like later ones, so the caller has one place to look: a
    // failed value, then the end.
    auto fail = [&](const char* message) {
        stream->yield(failed(DownloadError(message)));
        stream->finish();
        return stream;
    };
    if (!isValidHttpUrl(model.downloadURL)) return fail("Invalid download URL");
    // The name becomes a folder name: it must not lead anywhere else.
    if (!isSafeModelName(model.name)) return fail("Invalid model name");
    // The thread holds its own reference to the downloader and a copy of the model, so both last
    // until run returns even if the caller lets go of everything.
    std::thread([self = shared_from_this(), stream, model] { self->run(stream, model); }).detach();
    return stream;
}

void ModelDownloader::run(std::shared_ptr<ProgressStream> stream, ModelInfo model) {
    fs::path parent;
    {
        std::lock_guard lock(lock_);
        if (destinationDir_) parent = destinationDir_->parent_path();
    }
    // The archive is stored beside its destination while it downloads.
    ensureDirectory(parent);
    HttpRequest request;
    request.url = model.downloadURL;
    // Set by the finished handler during the download. The handlers refer to locals of this
    // function, so they must not be called after it returns.
    std::optional<DownloadProgress> outcome;
    DownloadHandlers handlers;
    handlers.progress = [&](int64_t written, int64_t expected) { reportProgress(*stream, written, expected); };
    handlers.finished = [&](const fs::path& file, const HttpResponse&) { outcome = finishDownload(file); };
    try {
        client_->download(request, parent, handlers);
    } catch (...) {
        // An exception that left the thread's function would end the process, so whatever the
        // client throws becomes the failed outcome.
        outcome = failed(std::current_exception());
    }
    if (!outcome) outcome = failed(DownloadError("The download ended without its archive"));
    stream->yield(std::move(*outcome));
    stream->finish();
}

// With 262144 of 1048576 bytes written the fraction is 0.25; with an unknown total, 5000 bytes
// give 5000.0, so readers must accept values above 1.
void ModelDownloader::reportProgress(ProgressStream& stream, int64_t written, int64_t expected) {
    // An unknown total (-1) counts as 1, so the fraction is the byte count; not clamped.
    double total = expected >= 2 ? static_cast<double>(expected) : 1.0;
    DownloadProgress p;
    p.state = DownloadProgress::State::downloading;
    p.fraction = static_cast<double>(written) / total;
    stream.yield(std::move(p));
}

ModelDownloader::DownloadProgress ModelDownloader::finishDownload(const fs::path& file) {
    std::string expected;
    std::optional<fs::path> destination;
    {
        std::lock_guard lock(lock_);
        // Copied out so that the lock is not held through the hashing and unpacking below.
        expected = expectedSHA256_;
        destination = destinationDir_;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) return failed(Error("Cannot read the downloaded archive " + file.string()));
    crypto::Sha256Hasher hasher;
    {
        std::vector<char> block(kHashBlock);
        // The last, shorter read sets the stream's end flag but its bytes still count: 2,500,000
        // bytes are hashed as 1,048,576 twice and then 402,848.
        while (in) {
            in.read(block.data(), static_cast<std::streamsize>(block.size()));
            std::streamsize n = in.gcount();
            if (n <= 0) break;
            hasher.update(std::string_view(block.data(), static_cast<size_t>(n)));
        }
        if (in.bad()) return failed(Error("Cannot read the downloaded archive " + file.string()));
    }
    // Compared as text, so the expected hash must use the same letter case as hexEncode. The check
    // comes before the archive is unpacked or the old model touched.
    if (crypto::hexEncode(hasher.finish()) != expected) return failed(DownloadError::checksumMismatch());
    if (!destination) return failed(DownloadError("No destination directory set"));

    const fs::path parent = destination->parent_path();
    if (!ensureDirectory(parent))
        return failed(Error("Cannot create the folder " + parent.string() + ": " + errnoText(errno)));
    fs::path unpacked;
    try {
        unpacked = makeSibling(*destination, ".unpack");
    } catch (const Error& e) {
        return failed(e);
    }
    // Unpacked beside the destination and moved into place only when whole, so a
    // half-unpacked model never looks installed.
    try {
        ArchiveExtractor(kArchiveLimits).extractZip(file, unpacked);
    } catch (const ArchiveError& e) {
        removeQuietly(unpacked);
        // These two kinds keep their own error, so the caller can tell a refused archive from one
        // that merely failed to unpack.
        if (e.kind() == ArchiveError::Kind::unsafeEntry || e.kind() == ArchiveError::Kind::tooLarge) return failed(e);
        return failed(DownloadError("Failed to extract model archive"));
    }
    ::chmod(unpacked.c_str(), 0755);
    try {
        moveIntoPlace(unpacked, *destination);
    } catch (const Error& e) {
        // The old model is not affected by this clean-up, which deletes only the new unpacked
        // folder.
        removeQuietly(unpacked);
        return failed(e);
    }
    DownloadProgress done;
    done.state = DownloadProgress::State::completed;
    done.folder = *destination;
    return done;
}

}  // namespace vocalet
