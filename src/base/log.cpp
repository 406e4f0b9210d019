/*
 * Builds complete lines and sends each one to a single process-wide destination, the installed
 * sink or else standard error. The sink sits in a function-local static guarded by its own mutex.
 * LogCapture builds on that slot: it installs itself on construction and puts the earlier sink
 * back on destruction, so nested captures must end in reverse order.
 */
#include "base/log.h"

#include "base/file_util.h"

#include <unistd.h>

#include <cerrno>

namespace vocalet {
namespace {

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}
LogSink& sinkSlot() {
    static LogSink sink;
    return sink;
}

void emit(std::string line) {
    LogSink sink;
    {
        std::lock_guard lock(sinkMutex());
        // The sink is copied under the lock and called after its release, so a sink may itself
        // call setLogSink without deadlocking.
        sink = sinkSlot();
    }
    if (sink) {
        sink(line);
    } else {
        writeAllToFd(STDERR_FILENO, line);
    }
}

}  // namespace

void logLine(std::string_view prefix, std::string_view message) {
    std::string line;
    line.reserve(prefix.size() + message.size() + 3);
    line.append(prefix).append(": ").append(message).push_back('\n');
    emit(std::move(line));
}

void logRaw(std::string_view text) {
    std::string line(text);
    // Empty text is tested first because back() needs a character; it becomes a bare newline.
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    emit(std::move(line));
}

LogSink setLogSink(LogSink sink) {
    std::lock_guard lock(sinkMutex());
    LogSink previous = std::move(sinkSlot());
    sinkSlot() = std::move(sink);
    return previous;
}

LogCapture::LogCapture() {
    previous_ = setLogSink([this](const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    });
}

LogCapture::~LogCapture() { setLogSink(std::move(previous_)); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string LogCapture::text() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
}

// Takes no lock itself, since count() locks the same non-recursive mutex.
bool LogCapture::contains(std::string_view fragment) const { return count(fragment) > 0; }

size_t LogCapture::count(std::string_view fragment) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    // Counts lines, not occurrences: a line holding the fragment twice adds one.
    for (const auto& l : lines_)
        if (l.find(fragment) != std::string::npos) ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace vocalet
