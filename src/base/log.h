#pragma once
// Plain log lines: "Prefix: message\n" written to standard error in one write.
// Tests can capture lines with a LogCapture.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vocalet {

// Writes prefix + ": " + message + "\n".
void logLine(std::string_view prefix, std::string_view message);
// Writes the text as it stands, adding a newline when it has none.
void logRaw(std::string_view text);

// A sink receives each complete line (with its newline) instead of standard error.
using LogSink = std::function<void(const std::string& line)>;
// Installs a sink; returns the previous one. An empty sink restores standard error.
LogSink setLogSink(LogSink sink);

// Collects every log line while it lives; lines still also reach no other sink.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    std::string text() const;
    bool contains(std::string_view fragment) const;
    size_t count(std::string_view fragment) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    LogSink previous_;
};

}  // namespace vocalet
