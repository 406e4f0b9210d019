// Output volume through PulseAudio: the default sink and its per-channel volumes.
#include <memory>
#include <optional>

#include "base/error.h"
#include "platform/linux/pulse_connection.h"
#include "platform/output_volume.h"

namespace vocalet {

namespace {

constexpr const char* kClientName = "Vocalet output volume";

// Each call that reads or sets a volume gets a live connection from connected(), takes its Lock
// and asks the server again, so no volume is cached between calls.
class PulseOutputVolume final : public OutputVolume {
public:
    // Throws when no server can be reached at this point; later losses show up as empty or false
    // results.
    PulseOutputVolume() : connection_(std::make_unique<pulse::Connection>(kClientName)) {}

    std::optional<std::string> defaultOutputDevice() override {
        pulse::Connection* c = connected();
        if (!c) return std::nullopt;
        pulse::Connection::Lock lock(*c);
        if (!c->ready()) return std::nullopt;
        std::string name = c->serverDefaults().sink;
        // A default sink whose volume can't be read counts as no device.
        if (name.empty() || !sinkVolume(*c, name)) return std::nullopt;
        return name;
    }

    std::optional<float> volume(const std::string& device, int element) override {
        pulse::Connection* c = connected();
        if (!c) return std::nullopt;
        pulse::Connection::Lock lock(*c);
        auto v = sinkVolume(*c, device);
        if (!v) return std::nullopt;
        // The main element reads as the loudest channel: with 32768 on the left and 65536 on the
        // right it is 1.0.
        if (element == mainElement) return pulse::toScalar(pa_cvolume_max(&*v));
        // Elements count from 1, so element 2 is values[1], and on a stereo sink element 3 gives
        // nothing.
        if (element < 1 || element > v->channels) return std::nullopt;
        return pulse::toScalar(v->values[element - 1]);
    }

    bool setVolume(const std::string& device, int element, float scalar) override {
        pulse::Connection* c = connected();
        if (!c) return false;
        pulse::Connection::Lock lock(*c);
        // The current volumes are read first because the request below carries all channels: this
        // supplies their count and keeps the ones that aren't being changed.
        auto v = sinkVolume(*c, device);
        if (!v) return false;
        pa_volume_t value = pulse::fromScalar(scalar);
        if (element == mainElement) {
            // Gives all channels the same value, so a left-right balance set earlier is lost.
            pa_cvolume_set(&*v, v->channels, value);
        } else if (element >= 1 && element <= v->channels) {
            v->values[element - 1] = value;
        } else {
            return false;
        }
        return setSinkVolume(*c, device, *v);
    }

    bool setAllChannels(const std::string& device, float scalar) override {
        pulse::Connection* c = connected();
        if (!c) return false;
        pulse::Connection::Lock lock(*c);
        auto v = sinkVolume(*c, device);
        if (!v) return false;
        pa_cvolume_set(&*v, v->channels, pulse::fromScalar(scalar));
        return setSinkVolume(*c, device, *v);
    }

    // The top of the desktop's volume sliders (+11 dB, about 153 %).
    float maximumVolume() const override { return pulse::toScalar(PA_VOLUME_UI_MAX); }

private:
    // The connection, made anew when the server went away since (it was restarted, or
    // stopped and started again); none while no server can be reached.
    pulse::Connection* connected() {
        // The inner scope ends the Lock before reset() below, which destroys the loop the Lock
        // refers to.
        if (connection_) {
            pulse::Connection::Lock lock(*connection_);
            if (connection_->ready()) return connection_.get();
        }
        connection_.reset();
        try {
            // The constructor waits for the server, so this call can block for up to the connect
            // timeout. When it throws, connection_ stays null and the next call tries again.
            connection_ = std::make_unique<pulse::Connection>(kClientName);
        } catch (const Error&) {
            return nullptr;
        }
        return connection_.get();
    }

    // Lock held.
    static std::optional<pa_cvolume> sinkVolume(pulse::Connection& c, const std::string& name) {
        // Tested again here because the connection may have failed after connected() let go of its
        // lock.
        if (!c.ready()) return std::nullopt;
        struct Ctx {
            const pulse::Connection* c;
            std::optional<pa_cvolume> volume;
        } ctx{&c, std::nullopt};
        c.wait(pa_context_get_sink_info_by_name(
            c.context(), name.c_str(),
            [](pa_context*, const pa_sink_info* i, int eol, void* userdata) {
                auto* ctx = static_cast<Ctx*>(userdata);
                // Copies the volume, as the pa_sink_info is valid only during the callback. An
                // unknown sink leaves it empty.
                if (eol == 0 && i) ctx->volume = i->volume;
                if (eol != 0) ctx->c->signal();
            },
            &ctx));
        return ctx.volume;
    }

    // Lock held. One request for every channel of the sink.
    static bool setSinkVolume(pulse::Connection& c, const std::string& device, const pa_cvolume& volume) {
        struct Ctx {
            const pulse::Connection* c;
            // Stays false when the request can't be sent or is cancelled, so true means that the
            // server confirmed the change.
            bool ok = false;
        } ctx{&c};
        c.wait(pa_context_set_sink_volume_by_name(
            c.context(), device.c_str(), &volume,
            [](pa_context*, int success, void* userdata) {
                auto* ctx = static_cast<Ctx*>(userdata);
                ctx->ok = success != 0;
                ctx->c->signal();
            },
            &ctx));
        return ctx.ok;
    }

    std::unique_ptr<pulse::Connection> connection_;
};

}  // namespace

// Like the constructor, throws when the server can't be reached.
std::unique_ptr<OutputVolume> makePulseOutputVolume() {
    return std::make_unique<PulseOutputVolume>();
}

}  // namespace vocalet
