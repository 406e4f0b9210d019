#ifndef VOCALET_APM_WEBRTC_APM_H
#define VOCALET_APM_WEBRTC_APM_H
/* A flat interface over WebRTC's audio-processing module: the high-pass filter and
 * AGC2's adaptive digital gain on 16 kHz mono float frames of 160 samples (10 ms).
 * The handle is not thread-safe. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct webrtc_apm_config {
    int32_t agc2_enabled;                       /* AGC2 and its adaptive digital controller */
    float agc2_initial_gain_db;
    float agc2_max_gain_db;
    float agc2_headroom_db;
    float agc2_max_gain_change_db_per_second;
    float agc2_max_output_noise_level_dbfs;
    int32_t high_pass_filter_enabled;
    float agc2_fixed_gain_db;                   /* fixed digital gain of AGC2 */
} webrtc_apm_config;

typedef struct webrtc_apm webrtc_apm;

/* Samples per frame of webrtc_apm_process_16k_mono_f32. */
#define WEBRTC_APM_FRAME_SAMPLES 160

/* The defaults: 1, 15, 50, 5, 6, -50, 1, 0. */
webrtc_apm_config webrtc_apm_default_config(void);

/* A new handle, or NULL when config is NULL or the module cannot be created. */
webrtc_apm* webrtc_apm_create(const webrtc_apm_config* config);

/* Processes exactly 160 samples in place. Returns -1 for a NULL handle or buffer,
 * otherwise the library's status (0 = no error). */
int32_t webrtc_apm_process_16k_mono_f32(webrtc_apm* apm, float* samples);

/* Releases the handle; NULL does nothing. */
void webrtc_apm_destroy(webrtc_apm* apm);

#ifdef __cplusplus
}
#endif

#endif
