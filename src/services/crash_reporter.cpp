/*
 * Turns errors and fatal signals into JSON events and posts them to the store endpoint parsed from
 * the project address. Data takes two routes: captureError snapshots the scope, breadcrumbs and
 * endpoint under mutex_ and queues a job, while onFatalSignal writes a small text record that a
 * later start() reads back, sends and deletes. Both routes end in sendEvent, which works on copies
 * alone. The handler cannot take locks or allocate, so it reads file-level globals that
 * installSignalHandlers fills before any handler is registered. start() must succeed before
 * anything is sent.
 */
#include "services/crash_reporter.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <fmt/format.h>

#include "base/background_pool.h"
#include "base/file_util.h"
#include "base/paths.h"
#include "base/regex.h"
#include "build_settings.h"
#include "platform/crypto.h"
#include "platform/http_client.h"

namespace vocalet {
namespace {

constexpr size_t kMaxBreadcrumbs = 100;
// Installing and removing both walk this list, so each handler that is put in is also taken out. A
// signal added here is reported as "signal N" until signalName knows it too.
constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

// State the signal handler reads. It is written only while no handler is installed.
char gRecordPath[PATH_MAX];
// Holds at most 127 bytes of the release plus the terminator; longer releases are cut.
char gRecordRelease[128];
// Indexed by signal number, so the handler can find the former action without searching.
struct sigaction gPrevious[NSIG];
// Belongs to the process, not to one reporter: while it is true, a second reporter's start keeps
// the record path of the first.
bool gInstalled = false;
// Allocated once and kept for the life of the process, since the kernel still holds the address
// after the handlers are removed.
char* gAltStack = nullptr;

// Writes decimal digits without a terminator and returns their count; the caller adds the zero.
// Digits come out lowest first, so 407 is collected as "704" and then reversed. The do loop makes
// 0 yield "0", and 24 bytes hold the 20 digits of the largest 64-bit value plus the terminator.
size_t formatUnsigned(char* out, unsigned long long v) {
    char tmp[24];
    size_t n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    for (size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    return n;
}

// write may accept only part of the text, so the loop continues from where it stopped. A result of
// 0 or less ends it, because a handler has no way to recover; the record is then merely shorter.
void writeText(int fd, const char* s) {
    size_t len = strlen(s);
    while (len > 0) {
        ssize_t w = write(fd, s, len);
        if (w <= 0) return;
        s += w;
        len -= static_cast<size_t>(w);
    }
}

// Only async-signal-safe calls: open, write, close, time, sigaction, raise.
void onFatalSignal(int sig, siginfo_t*, void*) {
    // The path was built at install time, because composing it here would allocate. O_TRUNC keeps
    // remnants of an older, longer record with the same name out of this one.
    int fd = open(gRecordPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        char num[24];
        writeText(fd, "signal=");
        num[formatUnsigned(num, static_cast<unsigned long long>(sig))] = 0;
        writeText(fd, num);
        writeText(fd, "\ntime=");
        num[formatUnsigned(num, static_cast<unsigned long long>(time(nullptr)))] = 0;
        writeText(fd, num);
        writeText(fd, "\nrelease=");
        writeText(fd, gRecordRelease);
        writeText(fd, "\n");
        close(fd);
    }
    // The former action must be back before raise, or the signal would enter this handler again.
    // The signal is blocked while its handler runs, so the raised one is delivered on return and
    // the process ends, or is handled, as it would have been without this reporter.
    sigaction(sig, &gPrevious[sig], nullptr);
    raise(sig);
}

std::string signalName(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGABRT: return "SIGABRT";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        default: return "signal " + std::to_string(sig);
    }
}

double systemNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Gives the paths that send nothing a future that is already complete, so callers can wait without
// checking whether the client is on.
std::shared_future<void> readyFuture() {
    std::promise<void> p;
    p.set_value();
    return p.get_future().share();
}

}  // namespace

nlohmann::json CrashEvent::toJson() const {
    // The double braces matter: {{"formatted", message}} becomes an object, whereas single braces
    // would make a two-element array.
    nlohmann::json j = {{"event_id", eventId},
                        {"timestamp", timestamp},
                        {"level", level},
                        {"platform", "native"},
                        {"message", {{"formatted", message}}},
                        {"tags", tags},
                        {"extra", extras}};
    // An unset list leaves the key out, as for events built from crash records; a set but empty
    // list still writes an empty "values" array.
    if (breadcrumbs) {
        nlohmann::json values = nlohmann::json::array();
        for (const auto& b : *breadcrumbs)
            values.push_back({{"category", b.category}, {"message", b.message}, {"level", b.level},
                              {"timestamp", b.timestamp}});
        j["breadcrumbs"] = {{"values", values}};
    }
    return j;
}

CrashReporter::CrashReporter(std::shared_ptr<HttpClient> http, std::filesystem::path crashDirectory,
                             std::string release, std::function<double()> now)
    : http_(std::move(http)), crashDirectory_(std::move(crashDirectory)), release_(std::move(release)),
      now_(now ? std::move(now) : std::function<double()>(systemNow)) {}

// Jobs already queued hold their own copies and a share of the HTTP client, so they may still run
// after this.
CrashReporter::~CrashReporter() { close(); }

CrashReporter& CrashReporter::shared() {
    // Never deleted, so no static destructor removes the handlers or frees the reporter while the
    // process is exiting.
    static CrashReporter* reporter =
        new CrashReporter(HttpClient::shared(), appSupportDirectory() / "Crashes", build::kVersion);
    return *reporter;
}

std::optional<CrashReporter::Endpoint> CrashReporter::parseProjectAddress(const std::string& dsn,
                                                                          const std::string& release) {
    // The groups are scheme, key, host with optional port, optional path prefix and numeric
    // project. The prefix group gives back the last segment so that the project can match:
    // "/base/7" splits into "/base" and "7", and the url ends in "/base/api/7/store/".
    static const Regex shape("^(https?)://([0-9A-Za-z]+)@([A-Za-z0-9.\\-]+(?::[0-9]+)?)(/[A-Za-z0-9/._\\-]*)?/([0-9]+)$");
    auto m = shape.firstMatch(dsn);
    if (!m) return std::nullopt;
    Endpoint e;
    e.url = m->texts[1] + "://" + m->texts[3] + m->texts[4] + "/api/" + m->texts[5] + "/store/";
    e.authHeader = "Sentry sentry_version=7, sentry_client=vocalet/" + release + ", sentry_key=" + m->texts[2];
    return e;
}

void CrashReporter::start(const CrashReporterOptions& options) {
    {
        std::lock_guard lock(mutex_);
        options_ = options;
        endpoint_ = parseProjectAddress(options.dsn, release_);
        enabled_ = endpoint_.has_value();
        if (!enabled_) return;
    }
    // Both calls run after the lock is released, because sendPendingCrashRecords takes mutex_
    // itself and std::mutex is not recursive.
    installSignalHandlers();
    sendPendingCrashRecords();
}

void CrashReporter::close() {
    {
        std::lock_guard lock(mutex_);
        // Stops new events only; the endpoint, scope and breadcrumbs stay, and jobs already queued
        // still send.
        enabled_ = false;
    }
    removeSignalHandlers();
}

bool CrashReporter::isEnabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

CrashReporterOptions CrashReporter::options() const {
    std::lock_guard lock(mutex_);
    return options_;
}

void CrashReporter::configureScope(const std::function<void(CrashScope&)>& edit) {
    std::lock_guard lock(mutex_);
    // Runs with mutex_ held, so the callback must not call back into this reporter or it would
    // deadlock. Events captured earlier keep the scope they copied.
    edit(scope_);
}

void CrashReporter::addBreadcrumb(Breadcrumb crumb) {
    // A timestamp of 0 means unset. Breadcrumbs are collected even while the client is off.
    if (crumb.timestamp == 0) crumb.timestamp = now_();
    std::lock_guard lock(mutex_);
    breadcrumbs_.push_back(std::move(crumb));
    if (breadcrumbs_.size() > kMaxBreadcrumbs) breadcrumbs_.erase(breadcrumbs_.begin());
}

std::shared_future<void> CrashReporter::captureError(const std::string& description,
                                                     const std::function<void(CrashScope&)>& scope) {
    CrashEvent event;
    Endpoint endpoint;
    std::function<CrashEvent(CrashEvent)> hook;
    {
        std::lock_guard lock(mutex_);
        if (!enabled_ || !endpoint_) return readyFuture();
        // The callback edits a copy, so its tags and extras do not leak into later events. It runs
        // under mutex_ and before captureError returns, which lets it capture the caller's locals
        // by reference.
        CrashScope local = scope_;
        if (scope) scope(local);
        event.tags = local.tags();
        event.extras = local.extras();
        event.breadcrumbs = breadcrumbs_;
        endpoint = *endpoint_;
        hook = options_.beforeSend;
    }
    event.eventId = crypto::hexEncode(crypto::randomBytes(16));
    event.timestamp = now_();
    event.level = "error";
    event.message = description;
    // A release tag set through the scope wins over the reporter's own.
    if (!event.tags.count("release")) event.tags["release"] = release_;
    // The job carries everything it needs, including a share of the HTTP client, so it does not
    // depend on the reporter's lifetime. The empty path passed to sendEvent means there is no
    // record to delete.
    return BackgroundPool::shared()
        .run([http = http_, event = std::move(event), endpoint, hook]() mutable {
            sendEvent(*http, std::move(event), endpoint, hook, {});
        })
        .share();
}

void CrashReporter::sendEvent(HttpClient& http, CrashEvent event, const Endpoint& endpoint,
                              std::function<CrashEvent(CrashEvent)> hook, const std::filesystem::path& recordToRemove) {
    // The hook runs before serialisation, so whatever it strips never reaches the request body.
    if (hook) event = hook(std::move(event));
    HttpRequest request;
    request.method = "POST";
    request.url = endpoint.url;
    request.headers = {{"Content-Type", "application/json"}, {"X-Sentry-Auth", endpoint.authHeader}};
    request.timeoutSeconds = 30;
    request.totalTimeoutSeconds = 60;
    try {
        // Inside the try because dump throws on strings that are not valid UTF-8.
        request.body = event.toJson().dump();
        HttpResponse response = http.send(request);
        // Only a 2xx answer deletes the record; a 500, for instance, leaves it for another
        // attempt.
        if (response.status >= 200 && response.status < 300 && !recordToRemove.empty()) {
            std::error_code ec;
            std::filesystem::remove(recordToRemove, ec);
        }
    } catch (const std::exception&) {
        // Delivery problems are the client's own: the record stays for the next start.
    }
}

std::shared_future<void> CrashReporter::sendPendingCrashRecords() {
    Endpoint endpoint;
    std::function<CrashEvent(CrashEvent)> hook;
    std::map<std::string, std::string> tags;
    {
        std::lock_guard lock(mutex_);
        if (!enabled_ || !endpoint_) return readyFuture();
        endpoint = *endpoint_;
        hook = options_.beforeSend;
        tags = scope_.tags();
    }
    std::vector<std::filesystem::path> records;
    std::error_code ec;
    // With the error_code forms a missing or unreadable folder ends the loop instead of throwing,
    // and is treated like one without records.
    for (auto it = std::filesystem::directory_iterator(crashDirectory_, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.rfind("crash-", 0) == 0 && it->path().extension() == ".txt") records.push_back(it->path());
    }
    if (records.empty()) return readyFuture();
    return BackgroundPool::shared()
        .run([http = http_, release = release_, records, endpoint, hook, tags] {
            // One job sends the records in turn. A file that cannot be read is skipped and stays
            // on disk.
            for (const auto& file : records) {
                auto text = readFile(file);
                if (!text) continue;
                std::map<std::string, std::string> fields;
                size_t pos = 0;
                // Reads "key=value" lines, splitting at the first '=' so that a value may contain
                // more of them. For "signal=11\n" the newline is at 9 and '=' at 6, giving
                // "signal" and "11", and pos moves to 10. A last line without a newline is taken
                // as well.
                while (pos < text->size()) {
                    size_t nl = text->find('\n', pos);
                    std::string line = text->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
                    pos = nl == std::string::npos ? text->size() : nl + 1;
                    if (auto eq = line.find('='); eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
                }
                int sig = 0;
                double when = 0;
                try {
                    // A missing key makes at() throw and a non-number makes stoi or stod throw, so
                    // a record cut off before its time ends in the catch below.
                    sig = std::stoi(fields.at("signal"));
                    when = std::stod(fields.at("time"));
                } catch (const std::exception&) {
                    std::error_code rmError;
                    std::filesystem::remove(file, rmError);  // unreadable record: nothing to report
                    continue;
                }
                CrashEvent event;
                event.eventId = crypto::hexEncode(crypto::randomBytes(16));
                event.timestamp = when;
                event.level = "fatal";
                event.message = "Fatal signal " + std::to_string(sig) + " (" + signalName(sig) + ")";
                // The tags come from the current run's scope, but the release comes from the
                // record, so a crash is filed under the version that crashed even after an update.
                event.tags = tags;
                event.tags["release"] = fields.count("release") ? fields["release"] : release;
                event.extras["signal"] = sig;
                sendEvent(*http, std::move(event), endpoint, hook, file);
            }
        })
        .share();
}

void CrashReporter::installSignalHandlers() {
    if (gInstalled) return;
    // The folders are made now because the handler only opens a file and cannot create its folder.
    ensureDirectory(crashDirectory_.parent_path(), 0700);
    ensureDirectory(crashDirectory_, 0700);
    std::string path = (crashDirectory_ / fmt::format("crash-{}.txt", static_cast<long>(getpid()))).string();
    // A path that does not fit with its terminator leaves the handlers uninstalled rather than
    // recording under a cut-off name.
    if (path.size() >= sizeof gRecordPath) return;
    std::memcpy(gRecordPath, path.c_str(), path.size() + 1);
    size_t releaseLen = std::min(release_.size(), sizeof gRecordRelease - 1);
    std::memcpy(gRecordRelease, release_.data(), releaseLen);
    gRecordRelease[releaseLen] = 0;
    // Its own stack, so that a stack overflow can still be recorded.
    if (!gAltStack) {
        gAltStack = new char[SIGSTKSZ * 4];
        // An alternate stack belongs to the thread that sets it, here the one calling start().
        stack_t ss{};
        ss.ss_sp = gAltStack;
        ss.ss_size = SIGSTKSZ * 4;
        sigaltstack(&ss, nullptr);
    }
    struct sigaction sa {};
    sa.sa_sigaction = onFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    // Comes after the path and release are in place, because a handler can fire as soon as it is
    // registered. The former action is saved for both the handler and removeSignalHandlers.
    for (int sig : kFatalSignals) sigaction(sig, &sa, &gPrevious[sig]);
    gInstalled = true;
}

void CrashReporter::removeSignalHandlers() {
    if (!gInstalled) return;
    for (int sig : kFatalSignals) sigaction(sig, &gPrevious[sig], nullptr);
    gInstalled = false;
}

}  // namespace vocalet
