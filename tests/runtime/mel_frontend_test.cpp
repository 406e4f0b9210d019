// The log-mel front end against known properties: frame counts, the window, the
// Slaney filterbank, a pure tone's energy in the right mel band, normalisation.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "runtime/mel_frontend.h"
#include "runtime/ops.h"

namespace vocalet::runtime {
namespace {

// The phase is worked out in double and only the sine is narrowed to float, so long tones keep
// their frequency. The rate is fixed at 16 kHz: 1000 Hz repeats every 16 samples.
std::vector<float> tone(double hz, size_t samples, float amplitude = 0.5f) {
    std::vector<float> s(samples);
    for (size_t n = 0; n < samples; ++n) s[n] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * n / 16000.0));
    return s;
}

TEST(MelFrontEnd, FrameCountIsOnePlusSamplesOverHop) {
    LogMelFrontEnd fe(ParakeetConfig{});
    struct Case {
        size_t samples;
        int64_t frames;
    };
    // The lengths sit on both sides of a hop of 160 samples, since the division rounds down: 159
    // gives 1 + 0 = 1 frame, 160 gives 2, and 16159 still gives 1 + 100 = 101.
    const Case cases[] = {{1, 1}, {159, 1}, {160, 2}, {1600, 11}, {16000, 101}, {16159, 101}, {160000, 1001}};
    for (const auto& c : cases) {
        EXPECT_EQ(fe.frameCount(c.samples), c.frames) << c.samples;
        std::vector<float> x(c.samples, 0.01f);
        Tensor mel = fe.compute(x);
        EXPECT_EQ(mel.shape(), (Shape{c.frames, 128})) << c.samples;
        for (float v : mel.values()) ASSERT_TRUE(std::isfinite(v)) << c.samples;
    }
    // No samples is the exception to the formula: zero frames, not one, with the band dimension
    // kept.
    EXPECT_EQ(fe.compute({}).shape(), (Shape{0, 128}));
}

TEST(MelFrontEnd, SymmetricHannWindowAndSlaneyFilterbank) {
    LogMelFrontEnd fe(ParakeetConfig{});
    const auto& w = fe.window();
    ASSERT_EQ(w.size(), 400u);
    EXPECT_EQ(w[0], 0.0f);
    // A symmetric window of 400 has period 399, so w[1] is sin²(pi/399) = 6.1993e-5, the two
    // middle values are equal and the sum is 399/2 = 199.5. A periodic window would peak at
    // exactly 1 in w[200] and sum to 200.
    EXPECT_NEAR(w[1], 6.1993e-5f, 1e-8f);
    EXPECT_NEAR(w[199], 0.9999845f, 1e-6f);
    EXPECT_NEAR(w[200], 0.9999845f, 1e-6f);
    double sum = 0;
    for (float v : w) sum += v;
    EXPECT_NEAR(sum, 199.5, 1e-3);

    const Tensor& fb = fe.filterbank();
    ASSERT_EQ(fb.shape(), (Shape{128, 257}));
    EXPECT_NEAR(fb.at(0, 1), 0.0283775f, 1e-6f);
    // Bins are 16000/512 = 31.25 Hz apart and the first triangle ends near 46.8 Hz, so bin 1 is
    // the only one strictly inside it.
    for (int64_t k = 0; k < 257; ++k)
        if (k != 1) {
            EXPECT_EQ(fb.at(0, k), 0.0f) << k;
        }
    float peak = 0;
    for (int64_t k = 0; k < 257; ++k) {
        if (k < 244 || k > 255) {
            EXPECT_EQ(fb.at(127, k), 0.0f) << k;
        }
        peak = std::max(peak, fb.at(127, k));
    }
    EXPECT_NEAR(peak, 0.0052232f, 1e-6f);
    // The low triangles are barely wider than a bin. One that fell between two bins would have no
    // weight and its band would carry no signal.
    for (int64_t m = 0; m < 128; ++m) {
        float s = 0;
        for (int64_t k = 0; k < 257; ++k) s += fb.at(m, k);
        EXPECT_GT(s, 0.0f) << "filter " << m << " is empty";
    }
}

TEST(MelFrontEnd, PureToneLandsInTheMelBandAroundItsFrequency) {
    ParakeetConfig c;
    c.normalize.clear();  // normalisation would flatten a steady tone
    LogMelFrontEnd fe(c);
    for (double hz : {440.0, 1000.0, 3000.0, 6500.0}) {
        Tensor mel = fe.compute(tone(hz, 16000));
        // The band whose triangle weighs the tone's frequency most.
        const Tensor& fb = fe.filterbank();
        int64_t expected = -1;
        float best = -1;
        // The tone's place in fractional bins: 440 Hz gives 14.08, so the weight below is 0.92 of
        // bin 14 plus 0.08 of bin 15.
        double bin = hz * 512 / 16000.0;
        for (int64_t m = 0; m < 128; ++m) {
            int64_t k0 = static_cast<int64_t>(std::floor(bin));
            double frac = bin - k0;
            float wgt = static_cast<float>((1 - frac) * fb.at(m, k0) + frac * fb.at(m, k0 + 1));
            if (wgt > best) best = wgt, expected = m;
        }
        // Frame 50 of 101 lies in the middle of the second of sound, away from the edges.
        const int64_t frame = 50;
        int64_t loudest = argmax(std::span<const float>(mel.row(frame), 128));
        EXPECT_NEAR(static_cast<double>(loudest), static_cast<double>(expected), 1.0) << hz << " Hz";
        // Far from the tone there is almost nothing: the log floor is far below.
        EXPECT_GT(mel.at(frame, loudest), mel.at(frame, loudest > 64 ? 5 : 120) + 10.0f) << hz << " Hz";
    }
}

TEST(MelFrontEnd, PerFeatureNormalisationGivesZeroMeanAndUnitUnbiasedDeviation) {
    LogMelFrontEnd fe(ParakeetConfig{});
    std::mt19937 rng(3);
    std::normal_distribution<float> dist(0, 0.1f);
    std::vector<float> x(8000);
    for (float& v : x) v = dist(rng);
    Tensor mel = fe.compute(x);
    const int64_t T = mel.dim(0);
    for (int64_t m = 0; m < 128; m += 17) {
        double mean = 0, sq = 0;
        for (int64_t t = 0; t < T; ++t) mean += mel.at(t, m);
        mean /= T;
        for (int64_t t = 0; t < T; ++t) sq += (mel.at(t, m) - mean) * (mel.at(t, m) - mean);
        EXPECT_NEAR(mean, 0.0, 1e-4) << m;
        // The divisor T - 1 matters at this tolerance: 8000 samples give 51 frames, and dividing
        // by T in the front end would show here as sqrt(51/50), about 1.01.
        EXPECT_NEAR(std::sqrt(sq / (T - 1)), 1.0, 1e-3) << m;
    }
    // A single frame normalises to zeros rather than dividing by nothing.
    Tensor one = fe.compute(std::vector<float>(100, 0.3f));
    ASSERT_EQ(one.dim(0), 1);
    for (float v : one.values()) EXPECT_EQ(v, 0.0f);
    // Non-finite samples are read as silence.
    std::vector<float> bad(4000, 0.1f);
    // Left in place, one NaN would spread through its frame's spectrum and then, through the band
    // means, to every frame.
    bad[10] = std::nanf("");
    bad[20] = INFINITY;
    Tensor cleaned = fe.compute(bad);
    for (float v : cleaned.values()) ASSERT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace vocalet::runtime
