// Permissions of the desktop session: PulseAudio for the microphone, the X
// display's input extensions and the AT-SPI accessibility bus for the rest.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <gio/gio.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "base/log.h"
#include "platform/accessibility.h"
#include "platform/permissions.h"

namespace vocalet {

namespace {

// One limit for the whole conversation, not for each phase of it.
constexpr auto kMicrophoneProbeTime = std::chrono::milliseconds(1000);
// Bounds each property call on the session bus; opening the connection is not covered by it.
constexpr int kBusCallTimeoutMs = 1000;

// One short conversation with the sound server on a private main loop: connect,
// list the sources, open a capture stream and close everything again.
class MicrophoneProbe {
public:
    explicit MicrophoneProbe(std::string preferred) : preferred_(std::move(preferred)) {}

    // Blocks for about kMicrophoneProbeTime at most and is meant for one use per object, since the
    // gathered fields are not cleared. Teardown goes stream, context, loop, because each one
    // depends on the next.
    int run() {
        pa_mainloop* loop = pa_mainloop_new();
        if (!loop) return Permissions::microphoneNotDetermined;
        pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Vocalet permission check");
        int status = Permissions::microphoneNotDetermined;
        if (context) {
            status = talk(loop, context);
            // The stream is made inside talk but released here, so each way out of talk is
            // covered, including a stream that was created and then failed to connect.
            if (stream_) {
                pa_stream_disconnect(stream_);
                pa_stream_unref(stream_);
                stream_ = nullptr;
            }
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        pa_mainloop_free(loop);
        return status;
    }

    // The order is connecting, listing, opening, done. When time runs out the phase stays where it
    // was, and talk reads it after the loop to tell a silent server from a later delay.
    enum class Phase { connecting, listing, opening, done };

    // Why the server could not be reached at all, after run(); empty when it answered.
    const std::string& serverProblem() const { return serverProblem_; }
    // Why the server listed nothing to record from, after run(); empty when it listed a
    // microphone or the listing did not finish.
    std::string microphoneProblem() const {
        if (!sourcesListed_ || !microphones_.empty()) return {};
        return monitors_ > 0 ? "only monitor sources are available" : "the sound server has no sources";
    }

private:
    // Drives the phases by polling states between short waits. The result starts as not determined
    // and becomes authorized only when a capture stream is ready, so a timeout or a missing source
    // never reads as a refusal.
    int talk(pa_mainloop* loop, pa_context* context) {
        // Without the no-autospawn flag, merely asking for the status could start a sound server.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            serverProblem_ = pa_strerror(pa_context_errno(context));
            return refusal(pa_context_errno(context));
        }
        auto deadline = std::chrono::steady_clock::now() + kMicrophoneProbeTime;
        Phase phase = Phase::connecting;
        pa_operation* listing = nullptr;
        int result = Permissions::microphoneNotDetermined;
        while (phase != Phase::done) {
            if (std::chrono::steady_clock::now() >= deadline) break;
            if (!waitBriefly(loop, deadline)) break;
            switch (phase) {
            case Phase::connecting: {
                pa_context_state_t state = pa_context_get_state(context);
                if (state == PA_CONTEXT_READY) {
                    // The listing and the server information are asked for together; the next
                    // phase waits for both, since the choice of a source needs the default's name
                    // too.
                    listing = pa_context_get_source_info_list(context, &MicrophoneProbe::onSource, this);
                    if (!listing) phase = Phase::done;
                    else phase = Phase::listing;
                    pa_operation* info = pa_context_get_server_info(context, &MicrophoneProbe::onServer, this);
                    // Dropping the reference does not cancel the request; its end is noticed
                    // through haveServerInfo_ instead.
                    if (info) pa_operation_unref(info);
                } else if (!PA_CONTEXT_IS_GOOD(state)) {
                    serverProblem_ = pa_strerror(pa_context_errno(context));
                    result = refusal(pa_context_errno(context));
                    phase = Phase::done;
                }
                break;
            }
            case Phase::listing:
                if (pa_operation_get_state(listing) != PA_OPERATION_RUNNING && haveServerInfo_) {
                    pa_operation_unref(listing);
                    // Cleared so that the cleanup after the loop does not release the operation a
                    // second time.
                    listing = nullptr;
                    std::string source = chooseSource();
                    // No microphone, or a stream that cannot be started, ends the probe with the
                    // status still not determined.
                    if (source.empty() || !openStream(context, source)) {
                        phase = Phase::done;
                    } else {
                        phase = Phase::opening;
                    }
                }
                break;
            case Phase::opening: {
                pa_stream_state_t state = pa_stream_get_state(stream_);
                // A ready stream is proof enough that recording is allowed; no sound is read from
                // it.
                if (state == PA_STREAM_READY) {
                    result = Permissions::microphoneAuthorized;
                    phase = Phase::done;
                } else if (!PA_STREAM_IS_GOOD(state)) {
                    result = refusal(pa_context_errno(context));
                    phase = Phase::done;
                }
                break;
            }
            case Phase::done:
                break;
            }
        }
        // Still connecting here means that the time ran out or the main loop failed. A connection
        // that failed outright has moved on to done, so its own error text is not overwritten.
        if (phase == Phase::connecting) serverProblem_ = "the server did not answer";
        // Non-null only when the loop was left in the middle of listing. Cancelling keeps onSource
        // from being called for it later.
        if (listing) {
            pa_operation_cancel(listing);
            pa_operation_unref(listing);
        }
        return result;
    }

    // Waits in poll until something happens or 20 ms pass, then runs what is due.
    static bool waitBriefly(pa_mainloop* loop, std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        // The wait never passes the deadline: with 300 ms left it is 20000 microseconds, with 5 ms
        // left 5000. The lower bound of 0 matters, because a negative timeout would make the poll
        // block without limit.
        long usec = std::min<long>(20000, std::max<long>(0, left.count()));
        // Prepare, poll and dispatch must run in this order. Dispatch calls onSource and onServer
        // on this same thread, so the fields they fill need no lock.
        if (pa_mainloop_prepare(loop, static_cast<int>(usec)) < 0) return false;
        if (pa_mainloop_poll(loop) < 0) return false;
        return pa_mainloop_dispatch(loop) >= 0;
    }

    // Only an access error counts as denied; a server that is down or a broken connection says
    // nothing about permission.
    static int refusal(int error) {
        return error == PA_ERR_ACCESS ? Permissions::microphoneDenied : Permissions::microphoneNotDetermined;
    }

    // The preferred source wins, then the server's default, then the first one listed. A name
    // counts only if it is among the listed microphones: when the default is a monitor and the
    // list holds just "mic0", the answer is "mic0".
    std::string chooseSource() const {
        auto isMicrophone = [&](const std::string& name) {
            for (const auto& m : microphones_)
                if (m == name) return true;
            return false;
        };
        if (!preferred_.empty() && isMicrophone(preferred_)) return preferred_;
        if (!defaultSource_.empty() && isMicrophone(defaultSource_)) return defaultSource_;
        return microphones_.empty() ? std::string() : microphones_.front();
    }

    bool openStream(pa_context* context, const std::string& source) {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 16000, 1};
        // Stored in the field at once, so that run releases it even if connecting fails below.
        stream_ = pa_stream_new(context, "Vocalet permission check", &spec, nullptr);
        if (!stream_) return false;
        pa_buffer_attr attr{};
        // The largest value leaves the maximum buffer length to the server.
        attr.maxlength = static_cast<uint32_t>(-1);
        // In bytes: 640 / 4 bytes per float sample is 160 samples, or 10 ms at 16000 Hz mono.
        attr.fragsize = 640;
        return pa_stream_connect_record(stream_, source.c_str(), &attr, PA_STREAM_NOFLAGS) == 0;
    }

    // Called once per source with eol 0, then a last time with eol above 0. A negative eol reports
    // an error and leaves sourcesListed_ false, so a failed listing is not taken for an empty one.
    static void onSource(pa_context*, const pa_source_info* info, int eol, void* self) {
        auto* probe = static_cast<MicrophoneProbe*>(self);
        if (eol > 0) probe->sourcesListed_ = true;
        if (eol || !info) return;
        // A source that monitors a sink records what is being played, not a microphone. A source
        // without a name lands in the monitor count as well, since it could not be opened by name.
        if (info->monitor_of_sink == PA_INVALID_INDEX && info->name)
            probe->microphones_.emplace_back(info->name);
        else
            ++probe->monitors_;
    }

    static void onServer(pa_context*, const pa_server_info* info, void* self) {
        auto* probe = static_cast<MicrophoneProbe*>(self);
        if (info && info->default_source_name) probe->defaultSource_ = info->default_source_name;
        // Set even when no information came, so that the listing phase does not wait on for it;
        // the default name then stays empty.
        probe->haveServerInfo_ = true;
    }

    std::string preferred_;
    std::vector<std::string> microphones_;
    int monitors_ = 0;
    bool sourcesListed_ = false;
    std::string defaultSource_;
    bool haveServerInfo_ = false;
    pa_stream* stream_ = nullptr;
    std::string serverProblem_;
};

// Why the display cannot serve the hotkey and the paste; empty when it can.
std::string displayMissing() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return "no X display";
    // A null name makes Xlib use DISPLAY itself; the variable was read above only to tell the two
    // failures apart and name the display.
    Display* display = XOpenDisplay(nullptr);
    if (!display) return "cannot open the X display " + std::string(name);
    std::string missing;
    int opcode = 0, event = 0, error = 0;
    // These go in as the version wanted and come back as the version the server offers, hence the
    // check of major after the call.
    int major = 2, minor = 0;
    // The order counts: the XInput version is asked for only once the extension is known to exist.
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success || major < 2) {
        missing = "the X server has no XInput 2";
    } else if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
        missing = "the X server has no XTest";
    }
    XCloseDisplay(display);
    return missing;
}

// Keeps no answers between calls: each question asks the sound server, the display or the bus
// afresh, so a change in the session shows up at the next call.
class LinuxPermissions final : public Permissions {
public:
    explicit LinuxPermissions(std::shared_ptr<Accessibility> accessibility) : accessibility_(std::move(accessibility)) {}

    int microphoneStatus(const std::string& preferredSource) override {
        return MicrophoneProbe(preferredSource).run();
    }

    // Runs the full probe, capture stream included, and uses only the reason the server could not
    // be reached.
    std::optional<std::string> soundServerMissing() override {
        MicrophoneProbe probe({});
        probe.run();
        if (probe.serverProblem().empty()) return std::nullopt;
        return probe.serverProblem();
    }

    // Also gives nothing when the server was never reached, since no listing finished then;
    // soundServerMissing tells that case apart.
    std::optional<std::string> microphoneMissing() override {
        MicrophoneProbe probe({});
        probe.run();
        std::string problem = probe.microphoneProblem();
        if (problem.empty()) return std::nullopt;
        return problem;
    }

    std::string hotkeyMissing() override { return displayMissing(); }

    bool isAccessibilityTrusted() override { return accessibilityMissing().empty(); }

    // Names the first obstacle only, from the outside in: display, bus, switch, registry. The
    // registry is asked only when the switch is on.
    std::string accessibilityMissing() override {
        std::string display = displayMissing();
        if (!display.empty()) return display;
        std::optional<bool> enabled = readSwitch(nullptr);
        if (!enabled) return "no accessibility bus";
        if (!*enabled) return "the accessibility switch (org.a11y.Status IsEnabled) is off";
        if (!accessibility_ || !accessibility_->isTrusted()) return "the accessibility registry does not answer";
        return {};
    }

    // No value means the switch could not be read, which differs from a switch that is off; the
    // reason goes to the log.
    std::optional<bool> accessibilityEnabled() override {
        std::string why;
        std::optional<bool> enabled = readSwitch(&why);
        if (!enabled) logLine("Accessibility", "no accessibility bus — " + why);
        return enabled;
    }

    // True means that the call was answered without an error; the switch is not read back. The
    // floating variants passed in are taken over by the call, so only the reply needs releasing.
    bool setAccessibilityEnabled(bool enabled) override {
        std::string why;
        GDBusConnection* bus = sessionBus(&why);
        if (!bus) {
            logLine("Accessibility", "cannot turn accessibility on: no accessibility bus — " + why);
            return false;
        }
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
            g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(enabled)), nullptr,
            G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &error);
        release(bus);
        if (!reply) {
            logLine("Accessibility", std::string("cannot turn accessibility on: no accessibility bus — ") +
                                         (error ? error->message : "no answer"));
            if (error) g_error_free(error);
            return false;
        }
        g_variant_unref(reply);
        return true;
    }

private:
    // A connection of our own to the session bus named by the environment now (the
    // shared one of GIO would outlive a bus that went away), closed after each use.
    static GDBusConnection* sessionBus(std::string* why) {
        // The caller owns the connection and must hand it to release. On failure the result is
        // null and the reason goes to why, which may itself be null.
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        GDBusConnection* bus = nullptr;
        // Connecting is tried only with an address, so error is still unset when it is passed a
        // second time, as GLib requires.
        if (address) {
            bus = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            g_free(address);
        }
        if (!bus) {
            if (why) *why = error ? error->message : "no session bus";
            if (error) g_error_free(error);
            return nullptr;
        }
        // With exit-on-close on, GIO would end the whole process when the bus goes away.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        return bus;
    }

    static void release(GDBusConnection* bus) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }

    static std::optional<bool> readSwitch(std::string* why) {
        GDBusConnection* bus = sessionBus(why);
        if (!bus) return std::nullopt;
        GError* error = nullptr;
        // GIO checks the reply against the type given here and turns a mismatch into an error, so
        // the unpacking below can rely on its shape.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
            kBusCallTimeoutMs, nullptr, &error);
        release(bus);
        if (!reply) {
            if (why) *why = error ? error->message : "no answer";
            if (error) g_error_free(error);
            return std::nullopt;
        }
        GVariant* boxed = nullptr;
        g_variant_get(reply, "(v)", &boxed);
        std::optional<bool> value;
        // The reply type only promises some boxed value; one that is not a boolean leaves the
        // result empty. The boxed value is a reference of its own and is released apart from the
        // reply.
        if (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN)) value = g_variant_get_boolean(boxed) != 0;
        if (boxed) g_variant_unref(boxed);
        g_variant_unref(reply);
        if (!value && why) *why = "IsEnabled is not a boolean";
        return value;
    }

    // May be null; accessibilityMissing then reports that the registry does not answer.
    std::shared_ptr<Accessibility> accessibility_;
};

}  // namespace

std::shared_ptr<Permissions> makeSystemPermissions(std::shared_ptr<Accessibility> accessibility) {
    return std::make_shared<LinuxPermissions>(std::move(accessibility));
}

}  // namespace vocalet
