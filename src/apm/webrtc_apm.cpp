// The flat audio-processing interface over WebRTC's AudioProcessing module.
#include "apm/webrtc_apm.h"

#include <cmath>
#include <mutex>
#include <new>

#include "api/scoped_refptr.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "rtc_base/logging.h"

// Wraps a WebRTC AudioProcessing instance in a C handle. Creation translates the flat config into
// the module's own and builds the instance; each process call then replaces non-finite samples in
// one frame and runs it through in place. Gain and filter state live in the instance and carry
// over from frame to frame. The caller owns the handle and must destroy it.
struct webrtc_apm {
    rtc::scoped_refptr<webrtc::AudioProcessing> instance;
    // 16000 Hz in 10 ms frames gives 16000 / 100 = 160 samples, which has to match
    // WEBRTC_APM_FRAME_SAMPLES.
    webrtc::StreamConfig stream{16000, 1};
};

namespace {

// WebRTC writes its own diagnostics to standard error; the application's log has
// no room for them.
void silenceLibraryLogging() {
    static std::once_flag once;
    // These settings are process-wide, so one call serves every handle, and call_once covers
    // handles created on several threads.
    std::call_once(once, [] {
        rtc::LogMessage::LogToDebug(rtc::LS_NONE);
        rtc::LogMessage::SetLogToStderr(false);
        rtc::LogMessage::LogTimestamps(false);
        rtc::LogMessage::LogThreads(false);
    });
}

}  // namespace

extern "C" webrtc_apm_config webrtc_apm_default_config(void) {
    webrtc_apm_config config;
    config.agc2_enabled = 1;
    config.agc2_initial_gain_db = 15.0f;
    config.agc2_max_gain_db = 50.0f;
    config.agc2_headroom_db = 5.0f;
    config.agc2_max_gain_change_db_per_second = 6.0f;
    config.agc2_max_output_noise_level_dbfs = -50.0f;
    config.high_pass_filter_enabled = 1;
    config.agc2_fixed_gain_db = 0.0f;
    return config;
}

extern "C" webrtc_apm* webrtc_apm_create(const webrtc_apm_config* config) {
    if (config == nullptr) return nullptr;
    silenceLibraryLogging();

    auto* handle = new (std::nothrow) webrtc_apm;
    if (handle == nullptr) return nullptr;

    webrtc::AudioProcessing::Config apmConfig;
    apmConfig.high_pass_filter.enabled = config->high_pass_filter_enabled != 0;
    auto& agc2 = apmConfig.gain_controller2;
    agc2.enabled = config->agc2_enabled != 0;
    // The same flag drives both levels, so 0 also turns off the fixed gain below, which belongs to
    // AGC2.
    agc2.adaptive_digital.enabled = config->agc2_enabled != 0;
    agc2.adaptive_digital.headroom_db = config->agc2_headroom_db;
    agc2.adaptive_digital.max_gain_db = config->agc2_max_gain_db;
    agc2.adaptive_digital.initial_gain_db = config->agc2_initial_gain_db;
    agc2.adaptive_digital.max_gain_change_db_per_second = config->agc2_max_gain_change_db_per_second;
    agc2.adaptive_digital.max_output_noise_level_dbfs = config->agc2_max_output_noise_level_dbfs;
    agc2.fixed_digital.gain_db = config->agc2_fixed_gain_db;

    handle->instance = webrtc::AudioProcessingBuilder().SetConfig(apmConfig).Create();
    // Without a module the handle is freed here, so the caller gets null rather than an empty
    // shell.
    if (!handle->instance) {
        delete handle;
        return nullptr;
    }
    return handle;
}

extern "C" int32_t webrtc_apm_process_16k_mono_f32(webrtc_apm* apm, float* samples) {
    if (apm == nullptr || !apm->instance || samples == nullptr) return -1;
    // The library aborts the process on a NaN and its gain state would not recover
    // from an infinity: such samples become silence, everything else passes as is.
    for (int i = 0; i < WEBRTC_APM_FRAME_SAMPLES; ++i) {
        if (!std::isfinite(samples[i])) samples[i] = 0.0f;
    }
    float* channels[1] = {samples};
    // Input and output are the same array, so the result overwrites the caller's samples.
    return apm->instance->ProcessStream(channels, apm->stream, apm->stream, channels);
}

extern "C" void webrtc_apm_destroy(webrtc_apm* apm) {
    delete apm;
}
