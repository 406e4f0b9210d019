#include "base/user_defaults.h"
#include <climits>
#include <cmath>

#include "base/damaged_file.h"
#include "base/error.h"
#include "base/file_saver.h"
#include "base/json.h"
#include "base/file_util.h"
#include "base/log.h"
#include "base/paths.h"

namespace vocalet {

UserDefaults::UserDefaults(std::filesystem::path file, FileSaver* saver) : file_(std::move(file)), saver_(saver) {
    const FileRead read = readWholeFile(file_);
    if (read.missing) return;
    if (!read.bytes) {
        logUnreadableFile(file_, read.error, "UserDefaults");
        fileUnreadable_ = true;
        return;
    }
    const auto& text = read.bytes;
    try {
        auto parsed = parseJson(*text);
        if (!parsed.is_object()) throw std::runtime_error("not an object");
        values_ = std::move(parsed);
    } catch (const std::exception& e) {
        logLine("UserDefaults", "cannot read " + file_.string() + " (" + e.what() + ") — starting empty");
        keepDamagedFileAside(file_, "UserDefaults");
    }
}

UserDefaults::~UserDefaults() { finishSaves(); }

UserDefaults& UserDefaults::standard() {
    // Lives for the process; the application finishes its saves at quit.
    static UserDefaults* store = new UserDefaults(paths().defaultsFile, &FileSaver::shared());
    return *store;
}

void UserDefaults::finishSaves() const {
    if (saver_) saver_->finish();
}

bool UserDefaults::hasKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return values_.contains(key);
}

std::optional<nlohmann::json> UserDefaults::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
}

bool UserDefaults::boolValue(const std::string& key) const {
    auto v = value(key);
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0;
    if (v->is_string()) {
        const auto s = v->get<std::string>();
        return s == "1" || s == "true" || s == "YES" || s == "yes";
    }
    return false;
}

long long UserDefaults::intValue(const std::string& key) const {
    auto v = value(key);
    if (!v) return 0;
    if (v->is_number_unsigned())
        return v->get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX) ? 0 : v->get<long long>();
    if (v->is_number_integer()) return v->get<long long>();
    if (v->is_number_float()) {
        // Only a value inside the integer range is cast; 1e300 or NaN reads as 0.
        double d = v->get<double>();
        return (d > -9.2e18 && d < 9.2e18) ? static_cast<long long>(d) : 0;
    }
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v->is_string()) {
        try {
            return std::stoll(v->get<std::string>());
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

double UserDefaults::doubleValue(const std::string& key) const {
    auto v = value(key);
    if (!v) return 0;
    if (v->is_number()) return v->get<double>();
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v->is_string()) {
        try {
            return std::stod(v->get<std::string>());
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

std::string UserDefaults::stringValue(const std::string& key) const {
    auto v = value(key);
    if (!v) return {};
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number_integer()) return std::to_string(v->get<long long>());
    return {};
}

std::vector<std::string> UserDefaults::stringArray(const std::string& key) const {
    auto v = value(key);
    std::vector<std::string> out;
    if (!v || !v->is_array()) return out;
    for (const auto& item : *v)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

void UserDefaults::set(const std::string& key, nlohmann::json value) {
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
    persistLocked();
}

void UserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (values_.erase(key) > 0) persistLocked();
}

void UserDefaults::persistLocked() const {
    if (fileUnreadable_) {
        logWriteWithheld(file_, "UserDefaults");
        return;
    }
    if (saver_) {
        // The values as they are now; a later change queued before this one is
        // written takes its place.
        saver_->save(file_, values_.dump(2), 0600, mode_t(0700), [this](const std::optional<WriteFailure>& failure) {
            if (failure) logLine("UserDefaults", "failed to save: " + failure->reason);
            std::lock_guard lock(mutex_);
            lastSaveFailure_ = failure;
        });
        return;
    }
    try {
        ensureDirectory(file_.parent_path(), 0700);
        writeFileAtomically(file_, values_.dump(2), 0600);
        lastSaveFailure_.reset();
    } catch (const std::exception& e) {
        logLine("UserDefaults", std::string("failed to save: ") + e.what());
        lastSaveFailure_ = writeFailureOf(e);
    }
}

std::optional<WriteFailure> UserDefaults::lastSaveFailure() const {
    std::lock_guard lock(mutex_);
    return lastSaveFailure_;
}

}  // namespace vocalet
