/*
 * Checks that WebRTCAudioProcessor turns blocks of varying size into whole 160-sample frames
 * without losing, repeating or reordering samples. processAudio() rewrites the caller's vector in
 * place: samples held from earlier calls go first, the output ends on a frame boundary, and the
 * rest waits for the next call, counted by remainderCount(). Without a module, blocks pass through
 * unchanged and nothing is held.
 */
#include "pipeline/webrtc_audio_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "base/log.h"
#include "support/speech_fixtures.h"

namespace vocalet {
namespace {

// A quiet sine rather than a rising line; start is its phase in radians, not a level.
std::vector<float> ramp(size_t count, float start) {
    std::vector<float> v(count);
    for (size_t i = 0; i < count; ++i) v[i] = 0.01f * std::sin(start + 0.05f * float(i));
    return v;
}

TEST(WebRTCAudioProcessor, CarriesIncompleteFramesAcrossOddBlockSizes) {
    struct Step {
        size_t in, out, held;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The output is the largest multiple of 160 within held plus new samples. For 1365 that is
    // 1280 with 85 held, then 85 + 1365 = 1450 gives 1440 with 10 held. A block can therefore come
    // back longer than it went in, as 100 in and 160 out shows.
    const Case cases[] = {
        {"two blocks of 100", {{100, 0, 100}, {100, 160, 40}}},
        {"two blocks of 1365", {{1365, 1280, 85}, {1365, 1440, 10}}},
        {"exact frames", {{160, 160, 0}, {320, 320, 0}}},
        {"one short of a frame", {{159, 0, 159}, {1, 160, 0}}},
        {"4096-frame tap blocks at 16 kHz", {{1486, 1440, 46}, {1486, 1440, 92}, {1486, 1440, 138}, {1486, 1600, 24}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebRTCAudioProcessor processor;
        ASSERT_TRUE(processor.hasModule());
        size_t fed = 0, delivered = 0;
        for (const auto& step : c.steps) {
            std::vector<float> block = ramp(step.in, float(fed));
            processor.processAudio(block);
            fed += step.in;
            delivered += block.size();
            EXPECT_EQ(block.size(), step.out);
            EXPECT_EQ(processor.remainderCount(), step.held);
            EXPECT_EQ(fed, delivered + processor.remainderCount());
        }
    }
}

TEST(WebRTCAudioProcessor, DeliversEverySampleOnceInOrder) {
    // With the gain and the filter off the module is transparent, so the output must
    // be exactly the input stream, block boundaries notwithstanding.
    webrtc_apm_config config = webrtc_apm_default_config();
    config.agc2_enabled = 0;
    config.high_pass_filter_enabled = 0;
    WebRTCAudioProcessor processor(&config);
    std::vector<float> stream(5000);
    // Neighbouring samples differ by 0.005, fifty times the tolerance below, and the period of 97
    // does not divide 160, so a shifted or swapped frame would show.
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = float(i % 97) / 200.0f - 0.25f;
    std::vector<float> out;
    size_t offset = 0;
    for (size_t size : {7, 333, 1, 160, 999, 1500}) {
        std::vector<float> block(stream.begin() + long(offset), stream.begin() + long(offset + size));
        offset += size;
        processor.processAudio(block);
        out.insert(out.end(), block.begin(), block.end());
    }
    ASSERT_EQ(out.size() + processor.remainderCount(), offset);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], stream[i], 1e-4) << i;
}

TEST(WebRTCAudioProcessor, WithoutModulePassesInputThrough) {
    LogCapture log;
    WebRTCAudioProcessor processor(nullptr);
    EXPECT_FALSE(processor.hasModule());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WebRTCAudioProcessor: failed to create APM instance\n"});
    // Sizes that are not whole frames matter here: with a module, part of them would be held back.
    for (size_t size : {0, 1, 100, 160, 1365}) {
        std::vector<float> block = ramp(size, 1.0f);
        std::vector<float> copy = block;
        processor.processAudio(block);
        EXPECT_EQ(block, copy);
    }
    EXPECT_EQ(processor.remainderCount(), 0u);
}

TEST(WebRTCAudioProcessor, EmptyInputKeepsRemainder) {
    WebRTCAudioProcessor processor;
    std::vector<float> block = ramp(100, 0);
    processor.processAudio(block);
    std::vector<float> empty;
    processor.processAudio(empty);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(processor.remainderCount(), 100u);
}

TEST(WebRTCAudioProcessor, NonFiniteSamplesNeitherCrashNorPoisonTheStream) {
    WebRTCAudioProcessor processor;
    std::vector<float> tone = testing::sineTone(300, 0.05, 2.0, 16000);
    std::vector<float> bad = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 1e30f, -1e30f, 7.0f};
    // The first call gets 1006 samples, delivers 960 and holds 46, among them all six bad ones.
    // They are processed in the second call, so the checks on rest are the ones that see their
    // effect. The RMS of its second half shows that the tone is still there afterwards.
    std::vector<float> first(tone.begin(), tone.begin() + 1000);
    first.insert(first.end(), bad.begin(), bad.end());
    processor.processAudio(first);
    std::vector<float> rest(tone.begin() + 1000, tone.end());
    processor.processAudio(rest);
    for (float v : first) ASSERT_TRUE(std::isfinite(v));
    for (float v : rest) ASSERT_TRUE(std::isfinite(v));
    EXPECT_GT(testing::rms(rest.data() + rest.size() / 2, rest.size() / 2), 0.01);
}

}  // namespace
}  // namespace vocalet
