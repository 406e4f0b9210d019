// Sounds: MP3 decoding with libmpg123, playback through PulseAudio. Each play is
// its own stream on one shared connection, so plays overlap; the volume is
// applied to the samples (the stream stays at 100 %, so the sink's volume is never
// touched, whatever the server's flat-volume setting).
#include <mpg123.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "base/log.h"
#include "platform/sound_player.h"

namespace vocalet {

std::shared_ptr<const DecodedSound> decodeSoundFile(std::string_view contents) {
    // mpg123_init sets up the library as a whole, so call_once lets several threads make their
    // first decode at the same time.
    static std::once_flag initOnce;
    std::call_once(initOnce, [] { mpg123_init(); });
    if (contents.empty()) return nullptr;
    int err = MPG123_OK;
    mpg123_handle* h = mpg123_new(nullptr, &err);
    if (!h) return nullptr;
    mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_FORCE_FLOAT, 0);
    // Clears the accepted output formats so that the loop below allows nothing but 32-bit float.
    // Every rate is allowed in mono and stereo, so a file keeps its own rate.
    mpg123_format_none(h);
    const long* rates = nullptr;
    size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    for (size_t i = 0; i < rateCount; ++i) mpg123_format(h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);

    auto sound = std::make_shared<DecodedSound>();
    bool ok = mpg123_open_feed(h) == MPG123_OK &&
              mpg123_feed(h, reinterpret_cast<const unsigned char*>(contents.data()), contents.size()) == MPG123_OK;
    std::vector<unsigned char> buffer(32768);
    while (ok) {
        size_t done = 0;
        int r = mpg123_read(h, buffer.data(), buffer.size(), &done);
        // The first read reports the format before it delivers samples. A later report with
        // another rate fails the decode, because DecodedSound holds a single rate for all its
        // samples.
        if (r == MPG123_NEW_FORMAT) {
            long rate = 0;
            int channels = 0, encoding = 0;
            mpg123_getformat(h, &rate, &channels, &encoding);
            if (encoding != MPG123_ENC_FLOAT_32 || (sound->sampleRate && rate != sound->sampleRate)) ok = false;
            sound->sampleRate = static_cast<int>(rate);
            sound->channels = channels;
        }
        if (done > 0 && sound->channels > 0) {
            // done counts bytes: a full buffer of 32768 bytes holds 8192 floats, which is 4096
            // stereo frames.
            size_t n = done / sizeof(float);
            size_t old = sound->samples.size();
            sound->samples.resize(old + n);
            std::memcpy(sound->samples.data() + old, buffer.data(), n * sizeof(float));
        }
        if (r == MPG123_NEED_MORE || r == MPG123_DONE) break;  // everything was fed at once
        if (r != MPG123_OK && r != MPG123_NEW_FORMAT) ok = false;
    }
    mpg123_delete(h);
    // A decode error discards the samples gathered before it, so the caller gets a whole sound or
    // null.
    if (!ok || sound->sampleRate <= 0 || sound->channels <= 0 || sound->samples.empty()) return nullptr;
    return sound;
}

namespace {

constexpr const char* kLogPrefix = "PulseSoundPlayer";

class PulseSoundPlayer final : public SoundPlayer {
public:
    // The context is dropped under the loop's lock, but the lock is released before the stop,
    // which waits for the loop's thread and would deadlock otherwise. Once that thread has ended
    // no callback can touch live_, and the playbacks still in it are freed here.
    ~PulseSoundPlayer() override {
        if (!loop_) return;
        pa_threaded_mainloop_lock(loop_);
        dropContext();
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        for (Playback* p : live_) {
            pa_stream_unref(p->stream);
            delete p;
        }
        pa_threaded_mainloop_free(loop_);
    }

    void play(std::shared_ptr<const DecodedSound> sound, float volume) override {
        if (!sound || sound->samples.empty()) return;
        // The copy that plays, at its volume.
        auto copy = std::make_shared<DecodedSound>(*sound);
        // The caller's sound is shared and const, so the scaling is done on the copy: at volume
        // 0.5 a sample of 0.8 becomes 0.4.
        for (float& s : copy->samples) s *= volume;
        std::lock_guard guard(mutex_);
        if (!loop_) {
            loop_ = pa_threaded_mainloop_new();
            if (!loop_ || pa_threaded_mainloop_start(loop_) < 0) {
                if (loop_) pa_threaded_mainloop_free(loop_);
                loop_ = nullptr;
                logLine(kLogPrefix, "cannot start the PulseAudio main loop");
                return;
            }
        }
        // Callbacks run on the loop's thread with this lock held. The context therefore cannot
        // become ready between the state check and the push to pending_, which would leave the
        // sound waiting.
        pa_threaded_mainloop_lock(loop_);
        if (!context_) connect();
        if (context_) {
            if (pa_context_get_state(context_) == PA_CONTEXT_READY) {
                start(std::move(copy));
            } else {
                pending_.push_back(std::move(copy));
            }
        }
        pa_threaded_mainloop_unlock(loop_);
    }

private:
    // One sound being played. It is the userdata of the stream's callbacks and keeps the samples
    // alive until finish() or the destructor deletes it.
    struct Playback {
        PulseSoundPlayer* owner;
        pa_stream* stream;
        std::shared_ptr<const DecodedSound> sound;
        size_t offset = 0;  // in bytes
    };

    // With the main loop locked.
    void connect() {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
        context_ = pa_context_new(api, "Vocalet");
        if (!context_) return;
        // Set before connecting, so that no state change is missed. The connection completes later
        // on the loop's thread, and onContextState then starts the waiting sounds.
        pa_context_set_state_callback(context_, &PulseSoundPlayer::onContextState, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) failConnection();
    }

    // Reached when connecting fails at once and when the context fails later. The error text is
    // read before dropContext() releases the context. Waiting sounds are discarded, not played
    // late on a later connection.
    void failConnection() {
        if (!loggedFailure_) {
            logLine(kLogPrefix, std::string("cannot connect to the sound server: ") +
                                    pa_strerror(pa_context_errno(context_)));
            loggedFailure_ = true;
        }
        pending_.clear();
        dropContext();
    }

    void dropContext() {
        if (!context_) return;
        // Disconnecting moves the context to its terminated state; with the callback still set,
        // that would enter failConnection() again from inside this call.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }

    static void onContextState(pa_context* c, void* userdata) {
        auto* self = static_cast<PulseSoundPlayer*>(userdata);
        switch (pa_context_get_state(c)) {
            case PA_CONTEXT_READY: {
                self->loggedFailure_ = false;
                auto pending = std::move(self->pending_);
                self->pending_.clear();
                for (auto& s : pending) self->start(std::move(s));
                break;
            }
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED:
                // The next play connects again.
                self->failConnection();
                break;
            default:
                break;
        }
    }

    // Needs the loop's lock and a ready context. A sound with an invalid format, or one whose
    // stream cannot be created, is dropped silently.
    void start(std::shared_ptr<const DecodedSound> sound) {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(sound->sampleRate),
                            static_cast<uint8_t>(sound->channels)};
        if (!pa_sample_spec_valid(&spec)) return;
        pa_stream* stream = pa_stream_new(context_, "Vocalet sound", &spec, nullptr);
        if (!stream) return;
        auto* playback = new Playback{this, stream, std::move(sound)};
        live_.insert(playback);
        // Both callbacks are in place before the stream connects, since the first request for data
        // can come as soon as it is ready.
        pa_stream_set_state_callback(stream, &PulseSoundPlayer::onStreamState, playback);
        pa_stream_set_write_callback(stream, &PulseSoundPlayer::onWritable, playback);
        if (pa_stream_connect_playback(stream, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0)
            finish(playback);
    }

    // Called when the server has room for nbytes. With 10000 bytes in total and requests of 8192,
    // the first call writes 8192 and the second the remaining 1808, then starts the drain. The
    // null free callback makes PulseAudio copy the data.
    static void onWritable(pa_stream* s, size_t nbytes, void* userdata) {
        auto* p = static_cast<Playback*>(userdata);
        const size_t total = p->sound->samples.size() * sizeof(float);
        const size_t n = std::min(nbytes, total - p->offset);
        if (n > 0) {
            pa_stream_write(s, reinterpret_cast<const uint8_t*>(p->sound->samples.data()) + p->offset, n, nullptr, 0,
                            PA_SEEK_RELATIVE);
            p->offset += n;
        }
        if (p->offset >= total) {
            // No more requests are wanted after the last byte; another one would start a second
            // drain.
            pa_stream_set_write_callback(s, nullptr, nullptr);
            pa_operation* op = pa_stream_drain(s, &PulseSoundPlayer::onDrained, p);
            // Gives up this reference only; the drain goes on and calls onDrained when the
            // buffered audio has been played.
            if (op) pa_operation_unref(op);
        }
    }

    static void onDrained(pa_stream* s, int, void*) {
        // Disconnecting ends the stream; its state callback frees it.
        pa_stream_disconnect(s);
    }

    static void onStreamState(pa_stream* s, void* userdata) {
        auto* p = static_cast<Playback*>(userdata);
        auto state = pa_stream_get_state(s);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) p->owner->finish(p);
    }

    // Frees a playback after its stream has ended or failed to connect. The callbacks are cleared
    // first because PulseAudio may hold its own reference to the stream, and a late callback would
    // get a deleted p.
    void finish(Playback* p) {
        pa_stream_set_state_callback(p->stream, nullptr, nullptr);
        pa_stream_set_write_callback(p->stream, nullptr, nullptr);
        pa_stream_unref(p->stream);
        live_.erase(p);
        delete p;
    }

    std::mutex mutex_;  // guards creating the loop; everything else runs under the loop's lock
    pa_threaded_mainloop* loop_ = nullptr;
    // Null while there is no connection; play() then makes a new one.
    pa_context* context_ = nullptr;
    std::vector<std::shared_ptr<const DecodedSound>> pending_;  // waiting for the connection
    // Playbacks not yet finished, so that the destructor can free those cut short.
    std::set<Playback*> live_;
    // Keeps repeated plays without a server from logging the same failure each time; a successful
    // connection resets it.
    bool loggedFailure_ = false;
};

}  // namespace

// Cheap to call: the loop's thread and the connection are not created until the first play.
std::shared_ptr<SoundPlayer> makePulseSoundPlayer() { return std::make_shared<PulseSoundPlayer>(); }

}  // namespace vocalet
