#include "app/permission_startup.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "app/floating_indicator.h"
#include "app/hotkey_manager.h"
#include "app/settings_store.h"
#include "base/background_pool.h"
#include "base/log.h"
#include "pipeline/audio_recorder.h"
#include "platform/login_item.h"
#include "platform/permissions.h"

namespace vocalet {

// ---- Microphone

MicrophonePermissionCheck::MicrophonePermissionCheck(std::shared_ptr<Permissions> access,
                                                     AudioRecorder& recorder, FloatingIndicator& indicator,
                                                     SettingsStore& settings, MainQueue& queue, BackgroundPool& pool)
    : access_(std::move(access)),
      recorder_(recorder),
      indicator_(indicator),
      settings_(settings),
      queue_(queue),
      pool_(pool) {}

MicrophonePermissionCheck::~MicrophonePermissionCheck() = default;

void MicrophonePermissionCheck::checkMicrophonePermission() {
    const std::string source = settings_.selectedMicID();
    const int status = access_ ? access_->microphoneStatus(source) : Permissions::microphoneNotDetermined;
    logRaw("Mic permission status: " + std::to_string(status) +
           " (0=notDetermined, 1=restricted, 2=denied, 3=authorized)");
    if (status == Permissions::microphoneAuthorized) return;

    // There is no prompt on Linux: asking again is probing again.
    std::weak_ptr<int> alive = lifetime_;
    auto access = access_;
    MainQueue* queue = &queue_;
    pool_.submit([this, alive, access, queue, source] {
        std::optional<std::string> problem =
            access ? probe(*access, source, true) : std::optional<std::string>(StatusMenuModel::kMicAccessLine);
        if (!access) logRaw("Mic permission callback: granted=false");
        queue->post([this, alive, problem] {
            if (!problem) {
                if (!alive.expired()) recorder_.prime();
                logRaw("AudioRecorder: re-warmed after mic permission granted");
                return;
            }
            if (alive.expired()) return;
            problem_ = problem;
            indicator_.setState(IndicatorState::error(*problem));
            indicator_.resetToIdleAfter(3.0);
        });
    });
}

std::optional<std::string> MicrophonePermissionCheck::probe(Permissions& access, const std::string& source, bool log) {
    const bool granted = access.microphoneStatus(source) == Permissions::microphoneAuthorized;
    if (log) logRaw(std::string("Mic permission callback: granted=") + (granted ? "true" : "false"));
    if (granted) return std::nullopt;
    // A sound server that does not answer, or answers without a microphone, refused
    // nothing: say what is missing.
    if (auto noServer = access.soundServerMissing()) {
        if (log) logRaw("Microphone unavailable — cannot reach the PulseAudio sound server (" + *noServer + ")");
        return std::string(StatusMenuModel::kNoSoundServerLine);
    }
    if (auto noMicrophone = access.microphoneMissing()) {
        if (log) logRaw("No microphone found — " + *noMicrophone);
        return std::string(StatusMenuModel::kNoMicrophoneLine);
    }
    if (log) logRaw("Microphone permission denied");
    return std::string(StatusMenuModel::kMicAccessLine);
}

// One recheck's answer, handed from the pool to the main thread.
struct MicrophonePermissionCheck::Probe {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;                    // under mutex
    std::optional<std::string> problem;   // under mutex, once done
    bool applied = false;                 // main thread
};

void MicrophonePermissionCheck::recheck(double waitSeconds) {
    if (!access_) return;
    if (!inFlight_) {
        auto running = std::make_shared<Probe>();
        inFlight_ = running;
        std::weak_ptr<int> alive = lifetime_;
        auto access = access_;
        MainQueue* queue = &queue_;
        const std::string source = settings_.selectedMicID();
        pool_.submit([this, alive, access, queue, source, running] {
            std::optional<std::string> problem = probe(*access, source, false);
            {
                std::lock_guard lock(running->mutex);
                running->problem = std::move(problem);
                running->done = true;
            }
            running->answered.notify_all();
            queue->post([this, alive, running] {
                if (!alive.expired()) apply(running);
            });
        });
    }
    if (waitSeconds <= 0) return;
    auto waiting = inFlight_;
    bool done = false;
    {
        std::unique_lock lock(waiting->mutex);
        done = waiting->answered.wait_for(lock, std::chrono::duration<double>(waitSeconds),
                                          [&] { return waiting->done; });
    }
    if (done) apply(waiting);
}

void MicrophonePermissionCheck::apply(const std::shared_ptr<Probe>& answer) {
    if (answer->applied) return;
    answer->applied = true;
    if (inFlight_ == answer) inFlight_.reset();
    std::optional<std::string> problem;
    {
        std::lock_guard lock(answer->mutex);
        problem = answer->problem;
    }
    if (problem == problem_) return;
    if (problem)
        logRaw("Microphone unavailable now — " + *problem);
    else if (problem_)
        logRaw("Microphone available again");
    problem_ = std::move(problem);
    if (onChange_) onChange_();
}

// ---- Hotkey and trust

AccessibilityHotkeyStartup::AccessibilityHotkeyStartup(HotkeyManager& hotkey, SettingsStore& settings,
                                                       std::shared_ptr<Permissions> trust,
                                                       FloatingIndicator& indicator, MainQueue& queue)
    : hotkey_(hotkey), settings_(settings), trust_(std::move(trust)), indicator_(indicator), queue_(queue) {}

AccessibilityHotkeyStartup::~AccessibilityHotkeyStartup() { accessibilityTimer_.cancel(); }

void AccessibilityHotkeyStartup::setupAccessibilityAndHotkey(std::function<void()> onKeyDown,
                                                             std::function<void()> onKeyUp) {
    hotkey_.setTargetKeyCode(static_cast<uint16_t>(settings_.hotkeyKeyCode()));
    std::weak_ptr<int> alive = lifetime_;
    settings_.onHotkeyChanged = [this, alive](int keyCode, const std::string& display) {
        if (!alive.expired()) applyHotkeyChange(keyCode, display);
    };
    hotkey_.onKeyDown = std::move(onKeyDown);
    hotkey_.onKeyUp = std::move(onKeyUp);

    if (hotkey_.start()) {
        // The hotkey and the paste work without the accessibility switch; only reading
        // other applications' fields may need it.
        const std::string fields = trust_ ? trust_->accessibilityMissing() : std::string("no desktop session");
        if (!fields.empty())
            logRaw("Accessibility off — " + fields +
                   "; the hotkey and paste work, reading other applications' fields (context, leading space, "
                   "learning) may not");
        return;
    }
    hotkeyFailed();
}

void AccessibilityHotkeyStartup::hotkeyFailed() {
    const std::string missing = trust_ ? trust_->hotkeyMissing() : std::string("no desktop session");
    // The display lacks what the hotkey needs, or the hook failed on a display that
    // has it (it logged its reason): either way the user sees it, and it is tried again.
    waitingForAccess_ = !missing.empty();
    errorShownAgain_ = false;
    if (waitingForAccess_) logRaw("Accessibility not granted — " + missing);
    indicator_.setState(IndicatorState::error(StatusMenuModel::kHotkeyUnavailableLine));
    if (isPolling()) return;
    std::weak_ptr<int> alive = lifetime_;
    accessibilityTimer_ = queue_.repeatEvery(kPollSeconds, [this, alive] {
        if (!alive.expired()) tick();
    });
}

void AccessibilityHotkeyStartup::tick() {
    // Start-up's later states (the model's loading and done) replace the error at
    // once; while the hotkey still cannot start, it is shown once more when the
    // indicator is next idle.
    auto stillFailing = [this] {
        if (errorShownAgain_ || indicator_.currentState().kind != IndicatorState::Kind::idle) return;
        errorShownAgain_ = true;
        indicator_.setState(IndicatorState::error(StatusMenuModel::kHotkeyUnavailableLine));
    };
    if (!trust_ || !trust_->hotkeyMissing().empty()) return stillFailing();
    // Access is there: start the hook now (a failure that repeats is logged once).
    if (!hotkey_.isRunning() && !hotkey_.start()) return stillFailing();
    if (waitingForAccess_) logRaw("Accessibility granted — starting hotkey");
    hotkeyRecovered();
}

void AccessibilityHotkeyStartup::hotkeyRecovered() {
    accessibilityTimer_.cancel();
    accessibilityTimer_ = TimerHandle();
    waitingForAccess_ = false;
    indicator_.setState(IndicatorState::done());
    indicator_.resetToIdleAfter(1.5);
    hotkeyStateChanged();
}

void AccessibilityHotkeyStartup::hotkeyStateChanged() {
    // The pages drew the key as they found the hook (the store announced the new key
    // before the hook was restarted with it): they draw again, as the menu does.
    settings_.announceChange();
    if (onHotkeyStateChanged) onHotkeyStateChanged();
}

void AccessibilityHotkeyStartup::applyHotkeyChange(int keyCode, const std::string& display) {
    hotkey_.setTargetKeyCode(static_cast<uint16_t>(keyCode));
    hotkey_.stop();
    const bool started = hotkey_.start();
    logRaw("Hotkey changed to " + display + " (keyCode " + std::to_string(keyCode) + ")");
    if (!started) {
        hotkeyFailed();
        hotkeyStateChanged();
    } else if (isPolling()) {
        // A key that could not be used is replaced by one that works: the retries end
        // and the error the indicator showed goes.
        hotkeyRecovered();
    } else {
        hotkeyStateChanged();
    }
}

// ---- Launch at login

void syncLaunchAtLogin(LoginItem& item, bool want) {
    const auto status = item.status();
    const bool enabled = status == LoginItem::Status::enabled;
    if (enabled != want)
        logRaw(std::string("Launch at login: mismatch detected (want=") + (want ? "true" : "false") +
               ", actual=" + loginItemStatusText(status) + ") — correcting");
    auto failure = want ? item.registerItem() : item.unregisterItem();
    if (failure) logRaw("Launch at login: " + *failure);
}

}  // namespace vocalet
