// Output volume through PulseAudio: the default sink and its per-channel volumes.
#include <optional>

#include "platform/linux/pulse_connection.h"
#include "platform/output_volume.h"

namespace vocalet {

namespace {

class PulseOutputVolume final : public OutputVolume {
public:
    PulseOutputVolume() : connection_("Vocalet output volume") {}

    std::optional<std::string> defaultOutputDevice() override {
        pulse::Connection::Lock lock(connection_);
        if (!connection_.ready()) return std::nullopt;
        std::string name = connection_.serverDefaults().sink;
        if (name.empty() || !sinkVolume(name)) return std::nullopt;
        return name;
    }

    std::optional<float> volume(const std::string& device, int element) override {
        pulse::Connection::Lock lock(connection_);
        auto v = sinkVolume(device);
        if (!v) return std::nullopt;
        if (element == mainElement) return pulse::toScalar(pa_cvolume_max(&*v));
        if (element < 1 || element > v->channels) return std::nullopt;
        return pulse::toScalar(v->values[element - 1]);
    }

    bool setVolume(const std::string& device, int element, float scalar) override {
        pulse::Connection::Lock lock(connection_);
        auto v = sinkVolume(device);
        if (!v) return false;
        pa_volume_t value = pulse::fromScalar(scalar);
        if (element == mainElement) {
            pa_cvolume_set(&*v, v->channels, value);
        } else if (element >= 1 && element <= v->channels) {
            v->values[element - 1] = value;
        } else {
            return false;
        }
        struct Ctx {
            const pulse::Connection* c;
            bool ok = false;
        } ctx{&connection_};
        connection_.wait(pa_context_set_sink_volume_by_name(
            connection_.context(), device.c_str(), &*v,
            [](pa_context*, int success, void* userdata) {
                auto* ctx = static_cast<Ctx*>(userdata);
                ctx->ok = success != 0;
                ctx->c->signal();
            },
            &ctx));
        return ctx.ok;
    }

private:
    // Lock held.
    std::optional<pa_cvolume> sinkVolume(const std::string& name) {
        if (!connection_.ready()) return std::nullopt;
        struct Ctx {
            const pulse::Connection* c;
            std::optional<pa_cvolume> volume;
        } ctx{&connection_, std::nullopt};
        connection_.wait(pa_context_get_sink_info_by_name(
            connection_.context(), name.c_str(),
            [](pa_context*, const pa_sink_info* i, int eol, void* userdata) {
                auto* ctx = static_cast<Ctx*>(userdata);
                if (eol == 0 && i) ctx->volume = i->volume;
                if (eol != 0) ctx->c->signal();
            },
            &ctx));
        return ctx.volume;
    }

    pulse::Connection connection_;
};

}  // namespace

std::unique_ptr<OutputVolume> makePulseOutputVolume() {
    return std::make_unique<PulseOutputVolume>();
}

}  // namespace vocalet
