// Microphone capture through PulseAudio: a record stream in 32-bit float at the
// source's own rate and channel count, read on the threaded main loop's thread.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/main_queue.h"
#include "platform/audio_input.h"
#include "platform/linux/pulse_connection.h"

namespace vocalet {

namespace {

// PulseAudio resolves this special name to whatever source is the default at the time of the
// request, so a lookup with it needs no earlier query for the real name.
constexpr const char* kDefaultSource = "@DEFAULT_SOURCE@";

struct SourceInfo {
    std::string name;
    std::string description;
    uint32_t index = PA_INVALID_INDEX;
    uint32_t rate = 0;
    uint8_t channels = 0;
    bool monitor = false;
    bool bluetooth = false;
};

// Copies the strings out, because PulseAudio keeps the pa_source_info valid only while the
// callback that received it runs. A source without a description shows its name instead.
SourceInfo toInfo(const pa_source_info* i) {
    SourceInfo info;
    info.name = i->name ? i->name : "";
    info.description = i->description ? i->description : info.name;
    info.index = i->index;
    info.rate = i->sample_spec.rate;
    info.channels = i->sample_spec.channels;
    info.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
    const char* bus = i->proplist ? pa_proplist_gets(i->proplist, PA_PROP_DEVICE_BUS) : nullptr;
    info.bluetooth = bus && std::strcmp(bus, "bluetooth") == 0;
    return info;
}

// Two threads meet here. Callers take the connection's Lock for each public method, while the
// stream and event callbacks run on the loop thread with that lock already held, so the plain
// fields need no locking of their own. Change reports leave through mainQueue() and so don't run
// under the lock. An empty selected_ means that capture follows the server's default source.
class PulseAudioInput final : public AudioInput {
public:
    PulseAudioInput() : connection_("Vocalet microphone") {
        pulse::Connection::Lock lock(connection_);
        connection_.onFailure = [this] { configurationChanged(); };
        connection_.onEvent = [this](pa_subscription_event_type_t type, uint32_t index) { handleEvent(type, index); };
        // Subscribes before reading the default source below, so a change between the two steps
        // still arrives as an event and is compared with defaultSource_.
        connection_.subscribe(static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER |
                                                                  PA_SUBSCRIPTION_MASK_SOURCE));
        defaultSource_ = serverDefaultSource();
    }

    // Closing here, in the body, ends the callbacks while the handlers and buffers they use still
    // exist. connection_ is declared first and so is destroyed last, after those members are gone.
    ~PulseAudioInput() override {
        stop();
        connection_.close();
    }

    std::vector<AudioInputDevice> devices() override {
        pulse::Connection::Lock lock(connection_);
        std::vector<AudioInputDevice> devices;
        // Monitors of outputs are left out of the list, though selectDevice() accepts the name of
        // one.
        for (const auto& s : allSources())
            if (!s.monitor) devices.push_back({s.name, s.description, s.bluetooth});
        return devices;
    }

    // Looks the source up before changing anything, so a failed call keeps the earlier choice. A
    // running stream is not touched: the new choice takes effect at the next start().
    DeviceSelection selectDevice(const std::string& uid) override {
        pulse::Connection::Lock lock(connection_);
        if (!connection_.ready()) return {DeviceSelection::Result::failed, connection_.lastErrno()};
        auto info = sourceInfo(uid);
        if (!info) {
            int error = connection_.lastErrno();
            // An empty lookup with no error recorded also counts as a missing device; other errors
            // are returned with their code.
            if (error == PA_ERR_NOENTITY || error == PA_OK) return {DeviceSelection::Result::notFound, 0};
            return {DeviceSelection::Result::failed, error};
        }
        selected_ = uid;
        boundIndex_ = info->index;
        return {};
    }

    AudioInputFormat inputFormat() override {
        pulse::Connection::Lock lock(connection_);
        auto info = currentSource();
        if (!info) return {};
        // Remembers which source this format describes, so that its removal is reported even when
        // no stream has been started yet.
        boundIndex_ = info->index;
        return {double(info->rate), info->channels};
    }

    bool isBluetoothInput() override {
        pulse::Connection::Lock lock(connection_);
        auto info = currentSource();
        return info && info->bluetooth;
    }

    std::optional<AudioInputDevice> currentDevice() override {
        pulse::Connection::Lock lock(connection_);
        auto info = currentSource();
        if (!info) return std::nullopt;
        return AudioInputDevice{info->name, info->description, info->bluetooth};
    }

    void start(const AudioInputFormat& format, size_t blockFrames, BlockHandler handler) override {
        // Stops the earlier capture before the checks, so a call that throws leaves no stream
        // running. It takes and releases the lock itself, ahead of the Lock below.
        stop();
        // The channel limit also keeps the narrowing to uint8_t below from changing the count.
        if (!format.usable() || format.channels > PA_CHANNELS_MAX || blockFrames == 0)
            throw Error("The input format " + format.description() + " cannot be captured");
        pulse::Connection::Lock lock(connection_);
        if (!connection_.ready()) throw Error("The PulseAudio connection was lost: " + connection_.lastError());

        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(format.sampleRate),
                            static_cast<uint8_t>(format.channels)};
        pa_channel_map map;
        // The extending variant fills in auxiliary positions when the default map has no layout
        // for this many channels, so unusual multichannel sources still get a valid map.
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        pa_stream* stream = pa_stream_new(connection_.context(), "Dictation", &spec, &map);
        if (!stream) throw Error("Cannot create a recording stream: " + connection_.lastError());

        // Everything the callbacks read is set before they are installed and the stream is
        // connected, because the waits below give up the lock and let the loop thread run them.
        // streamReady_ stays false until the end, so a stream that fails while starting is
        // reported by the exception and not by the change handler as well.
        channels_ = format.channels;
        blockFrames_ = blockFrames;
        handler_ = std::move(handler);
        stream_ = stream;
        stopping_ = false;
        streamReady_ = false;
        pa_stream_set_state_callback(stream, &PulseAudioInput::streamState, this);
        pa_stream_set_read_callback(stream, &PulseAudioInput::streamRead, this);

        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        // Asks for fragments of one block, in bytes: 1024 frames of stereo make 1024 * 2 * 4 =
        // 8192. This is a request, and streamRead() copes with other sizes. The value -1 leaves a
        // field to the server; tlength, prebuf and minreq matter only for playback.
        attr.fragsize = static_cast<uint32_t>(blockFrames * format.channels * sizeof(float));
        attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
        // Always a named source: left to the server, a stream without one records
        // the default source, which is an output's monitor when no microphone is
        // there. Nor is the stream moved to another source when its own goes: it
        // ends, and the recorder reports the reset, rather than record the speakers.
        auto source = currentSource();
        if (!source) {
            releaseStream();
            throw Error("No microphone to record from (only the monitors of outputs)");
        }
        const std::string device = source->name;
        // PA_STREAM_ADJUST_LATENCY lets the server tune the source's own latency towards fragsize.
        if (pa_stream_connect_record(stream, device.c_str(), &attr,
                                     static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) <
            0) {
            // The reason is read before the stream is released, since the calls made there could
            // replace the context's last error.
            std::string reason = connection_.lastError();
            releaseStream();
            throw Error("Cannot record from the microphone: " + reason);
        }
        // The state is checked before each sleep, as it may have changed already. streamState()
        // signals on each change, and other signals on the same loop wake this wait too, so waking
        // up proves nothing by itself.
        for (;;) {
            pa_stream_state_t state = pa_stream_get_state(stream);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) {
                std::string reason = connection_.lastError();
                releaseStream();
                throw Error("Cannot record from the microphone: " + reason);
            }
            pa_threaded_mainloop_wait(connection_.loop());
        }
        // Takes the index from the stream itself, which is the source the server really attached.
        // handleEvent() compares removals with it.
        boundIndex_ = pa_stream_get_device_index(stream);
        streamReady_ = true;
    }

    void stop() override {
        pulse::Connection::Lock lock(connection_);
        releaseStream();
    }

    bool isRunning() const override {
        pulse::Connection::Lock lock(connection_);
        // A stream that ended by itself still counts as running until stop() or the next start()
        // releases it.
        return stream_ != nullptr;
    }

    void setConfigurationChangeHandler(std::function<void()> handler) override {
        pulse::Connection::Lock lock(connection_);
        changeHandler_ = std::move(handler);
    }

    void setDeviceListChangeHandler(std::function<void()> handler) override {
        pulse::Connection::Lock lock(connection_);
        devicesHandler_ = std::move(handler);
    }

private:
    // Lock held for everything below.

    void releaseStream() {
        // Makes repeated stops harmless, and lets start() and the destructor call stop() without
        // asking whether a stream exists.
        if (!stream_) return;
        stopping_ = true;
        streamReady_ = false;
        // The callbacks are removed before the disconnect, so ending the stream on purpose doesn't
        // come back as a lost device. With the lock held from another thread, no read callback is
        // in progress, and none can reach handler_ once it is cleared.
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
        handler_ = nullptr;
    }

    std::optional<SourceInfo> sourceInfo(const std::string& name) {
        // The context lives on this stack frame, which works because wait() returns only when the
        // operation is over and its callback can't run again. info stays empty when the name is
        // unknown or the request fails.
        struct Ctx {
            const pulse::Connection* c;
            std::optional<SourceInfo> info;
        } ctx{&connection_, std::nullopt};
        connection_.wait(pa_context_get_source_info_by_name(
            connection_.context(), name.c_str(),
            [](pa_context*, const pa_source_info* i, int eol, void* userdata) {
                auto* ctx = static_cast<Ctx*>(userdata);
                // PulseAudio calls this once per entry with eol at 0, then once more with a
                // nonzero eol: positive at the end of the list, negative on an error. Only that
                // last call wakes the waiter.
                if (eol == 0 && i) ctx->info = toInfo(i);
                if (eol != 0) ctx->c->signal();
            },
            &ctx));
        return ctx.info;
    }

    // The source capture uses: the chosen one (a monitor too, when the user chose
    // it), else the server's default unless that is the monitor of an output (as a
    // server without a microphone makes it), else the first microphone; none when
    // the server has no microphone.
    std::optional<SourceInfo> currentSource() {
        if (!connection_.ready()) return std::nullopt;
        // A chosen source that has gone gives none; capture doesn't slip over to another
        // microphone behind the user's back.
        if (!selected_.empty()) return sourceInfo(selected_);
        auto fallback = sourceInfo(kDefaultSource);
        if (fallback && !fallback->monitor) return fallback;
        // Reached when the default is a monitor or can't be read. The first source in the server's
        // own order that isn't a monitor wins.
        for (const auto& s : allSources())
            if (!s.monitor) return s;
        return std::nullopt;
    }

    std::vector<SourceInfo> allSources() {
        std::vector<SourceInfo> sources;
        struct Ctx {
            const pulse::Connection* c;
            std::vector<SourceInfo>* out;
        } ctx{&connection_, &sources};
        connection_.wait(pa_context_get_source_info_list(
            connection_.context(),
            [](pa_context*, const pa_source_info* i, int eol, void* userdata) {
                auto* ctx = static_cast<Ctx*>(userdata);
                if (eol == 0 && i) ctx->out->push_back(toInfo(i));
                if (eol != 0) ctx->c->signal();
            },
            &ctx));
        return sources;
    }

    std::string serverDefaultSource() { return connection_.serverDefaults().source; }

    // Runs on the loop thread, so nothing here may call wait(): that would block the thread which
    // has to deliver the answer. Other kinds of event, such as a volume change on a source, are
    // ignored.
    void handleEvent(pa_subscription_event_type_t type, uint32_t index) {
        auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE &&
            (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE)) {
            // Removal of the source in use makes two reports, one for the configuration and one
            // for the list. The stream's own end may ask for the first again, and changePosted_
            // merges the two while a report is still queued.
            if (kind == PA_SUBSCRIPTION_EVENT_REMOVE && index == boundIndex_) configurationChanged();
            devicesChanged();
        } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER && kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
            // Asks for the server's default source; the answer arrives on this thread.
            pa_operation* op = pa_context_get_server_info(
                connection_.context(),
                [](pa_context*, const pa_server_info* i, void* self) {
                    auto* input = static_cast<PulseAudioInput*>(self);
                    std::string name = (i && i->default_source_name) ? i->default_source_name : "";
                    // Server change events also come for other settings, such as a new default
                    // sink, so only a different source name goes further.
                    if (name == input->defaultSource_) return;
                    input->defaultSource_ = name;
                    // With a source chosen by the user, a new default is remembered but changes
                    // nothing for capture.
                    if (input->selected_.empty()) input->configurationChanged();
                },
                this);
            if (op) pa_operation_unref(op);
        }
    }

    void configurationChanged() {
        // The handler is tested first, so the flag isn't set when nothing will be posted; a flag
        // left set would block later reports. Once set, further changes are folded into the queued
        // report.
        if (!changeHandler_ || changePosted_.exchange(true)) return;
        mainQueue().post([handler = changeHandler_, alive = std::weak_ptr<int>(lifetime_), this] {
            // The token expires with this object, so a task that runs after its destruction
            // returns before touching any member.
            auto token = alive.lock();
            if (!token) return;
            // Cleared before the handler runs, so a change that happens during the handler queues
            // a new report.
            changePosted_ = false;
            handler();
        });
    }

    // Several sources that come or go at once (a headset's microphone and its
    // output's monitor) make one report.
    void devicesChanged() {
        if (!devicesHandler_ || devicesPosted_.exchange(true)) return;
        mainQueue().post([handler = devicesHandler_, alive = std::weak_ptr<int>(lifetime_), this] {
            auto token = alive.lock();
            if (!token) return;
            devicesPosted_ = false;
            handler();
        });
    }

    static void streamState(pa_stream* stream, void* self) {
        auto* input = static_cast<PulseAudioInput*>(self);
        // Wakes the loop in start(), which waits for the stream to become ready or fail.
        input->connection_.signal();
        pa_stream_state_t state = pa_stream_get_state(stream);
        // A stream that was running and ended by itself lost its device.
        if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && input->streamReady_ &&
            !input->stopping_ && stream == input->stream_)
            input->configurationChanged();
    }

    // The loop drains the buffer, since each peek shows one fragment and stays on it until the
    // drop. Zero bytes means the buffer is empty, and then there is nothing to drop.
    static void streamRead(pa_stream* stream, size_t, void* self) {
        auto* input = static_cast<PulseAudioInput*>(self);
        const size_t frameBytes = input->channels_ * sizeof(float);
        for (;;) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            if (data && input->handler_) {
                size_t frames = bytes / frameBytes;
                const float* samples = static_cast<const float*>(data);
                // Data that isn't aligned for float is copied first, because reading it through a
                // float pointer would be undefined. aligned_ keeps its capacity between calls,
                // which avoids most allocations on this thread.
                if (reinterpret_cast<uintptr_t>(data) % alignof(float) != 0) {
                    input->aligned_.resize(frames * input->channels_);
                    std::memcpy(input->aligned_.data(), data, frames * frameBytes);
                    samples = input->aligned_.data();
                }
                // Cuts the fragment into blocks of at most blockFrames_. With 1024, a fragment of
                // 2500 frames is delivered as 1024, 1024 and 452; the rest isn't carried over, so
                // handlers must accept short blocks.
                for (size_t done = 0; done < frames;) {
                    size_t n = std::min(input->blockFrames_, frames - done);
                    input->handler_(samples + done * input->channels_, n);
                    done += n;
                }
            }
            pa_stream_drop(stream);  // a hole (no data) is dropped too
        }
    }

    pulse::Connection connection_;
    std::string selected_;
    std::string defaultSource_;
    // The invalid index matches no real source, so removals are not taken for ours before a source
    // is bound.
    uint32_t boundIndex_ = PA_INVALID_INDEX;
    pa_stream* stream_ = nullptr;
    bool stopping_ = false;
    bool streamReady_ = false;
    std::vector<float> aligned_;
    size_t channels_ = 1;
    size_t blockFrames_ = 4096;
    BlockHandler handler_;
    std::function<void()> changeHandler_;
    std::atomic<bool> changePosted_{false};
    std::function<void()> devicesHandler_;
    std::atomic<bool> devicesPosted_{false};
    // Only its lifetime matters, not its value: queued reports hold a weak_ptr to it to learn
    // whether this object still exists.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace

// Throws when the sound server can't be reached, because the connection is made in the
// constructor.
std::unique_ptr<AudioInput> makePulseAudioInput() {
    return std::make_unique<PulseAudioInput>();
}

}  // namespace vocalet
