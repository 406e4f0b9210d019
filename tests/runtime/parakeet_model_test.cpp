// The Parakeet TDT runtime on tiny generated model folders: configuration, the TDT
// decoding loop with a hand-set joint network, transcripts, loading errors and
// concurrent use.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "base/error.h"
#include "base/log.h"
#include "runtime/compute_pool.h"
#include "runtime/cpu_features.h"
#include "runtime/parakeet_model.h"
#include "runtime/parakeet_model_writer.h"
#include "runtime/speech_runtime.h"
#include "parakeet_reference.h"
#include "support/temp_dir.h"

namespace vocalet::runtime {
namespace {

using vocalet::testing::TempDir;

// The same seed gives the same samples, so runs can be compared. The sine under the noise advances
// by 0.05 * (1 + seed % 5) radians per sample, so seeds that differ modulo 5 differ in pitch too:
// seed 9 advances by 0.25, seed 11 by 0.1.
std::vector<float> noise(size_t samples, uint32_t seed, float amplitude = 0.1f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, amplitude);
    std::vector<float> s(samples);
    for (size_t i = 0; i < samples; ++i)
        s[i] = dist(rng) + 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i) * (1 + seed % 5)));
    return s;
}

// The folder stays under `dir` after the call, so a test can load it again by the same name. Two
// calls in one test need different names to keep both folders.
std::shared_ptr<ParakeetModel> writeAndLoad(const TempDir& dir, const std::string& name, ParakeetDims dims,
                                            ParakeetFolderOptions options = {}) {
    ParakeetFolderBuilder builder(std::move(dims), std::move(options));
    builder.write(dir / name);
    return ParakeetModel::load(dir / name);
}

TEST(ParakeetConfig, ReadsTheRealSizesAndAppliesNeMoDefaultsToMissingKeys) {
    ParakeetFolderBuilder v2(ParakeetDims::parakeetV2());
    ParakeetConfig c = ParakeetConfig::fromJson(v2.config());
    EXPECT_EQ(c.layers, 24);
    EXPECT_EQ(c.dModel, 1024);
    EXPECT_EQ(c.ffHidden, 4096);
    EXPECT_EQ(c.windowLength, 400);
    EXPECT_EQ(c.hopLength, 160);
    EXPECT_EQ(c.nFft, 512);
    EXPECT_FALSE(c.xscaling);
    EXPECT_FALSE(c.useBias);
    EXPECT_EQ(c.blankId(), 1024);
    EXPECT_EQ(c.durations, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(c.maxSymbols, 10);
    EXPECT_FALSE(c.quantization.has_value());

    auto json = v2.config();
    // The file sets both switches to false, so the true values expected below can come only from
    // the defaults for absent keys.
    json["encoder"].erase("xscaling");
    json["encoder"].erase("use_bias");
    json["decoding"]["greedy"] = {{"max_symbols_per_step", 5}};
    // The top-level bits and group_size hold for layers without an entry of their own. An entry of
    // false leaves that layer unquantized, and an object replaces just the keys it has: joint.pred
    // gets 8 bits but keeps the group size of 64.
    json["quantization"] = {{"bits", 4}, {"group_size", 64}, {"joint.enc", false},
                            {"joint.pred", {{"bits", 8}}}};
    ParakeetConfig d = ParakeetConfig::fromJson(json);
    EXPECT_TRUE(d.xscaling);
    EXPECT_TRUE(d.useBias);
    EXPECT_EQ(d.maxSymbols, 5);
    EXPECT_EQ(d.quantizationFor("encoder.layers.0.feed_forward1.linear1")->bits, 4);
    EXPECT_FALSE(d.quantizationFor("joint.enc").has_value());
    EXPECT_EQ(d.quantizationFor("joint.pred")->bits, 8);
    EXPECT_EQ(d.quantizationFor("joint.pred")->groupSize, 64);

    struct Bad {
        const char* name;
        std::function<void(nlohmann::json&)> edit;
        const char* expected;
    };
    // Each edit works on a fresh copy of the good config, so a case has one defect. The durations
    // and the vocabulary each stand in two places of the config, and both are edited, so neither
    // copy is left intact to be read instead.
    const Bad bad[] = {
        {"ctc", [](auto& j) { j["target"] = "nemo.collections.asr.models.ctc_bpe_models.EncDecCTCModelBPE"; },
         "not a Parakeet TDT model"},
        {"rnnt", [](auto& j) { j["model_defaults"].erase("tdt_durations"); j["decoding"].erase("durations"); },
         "no TDT durations"},
        {"mode", [](auto& j) { j["quantization"] = {{"bits", 4}, {"group_size", 64}, {"mode", "mxfp4"}}; }, "mxfp4"},
        {"layers", [](auto& j) { j["encoder"].erase("n_layers"); }, "encoder.n_layers"},
        {"extra outputs", [](auto& j) { j["joint"]["num_extra_outputs"] = 4; }, "num_extra_outputs"},
        {"vocabulary", [](auto& j) { j["joint"]["vocabulary"].erase(0); j["labels"].erase(0); }, "vocabulary has 1023"},
        {"attention", [](auto& j) { j["encoder"]["self_attention_model"] = "abs_pos"; }, "abs_pos"},
        {"sample rate", [](auto& j) { j["preprocessor"]["sample_rate"] = 8000; }, "sample_rate"},
    };
    for (const auto& b : bad) {
        auto j = v2.config();
        b.edit(j);
        try {
            ParakeetConfig::fromJson(j);
            // Reached when the parser accepted the bad config. An exception of a type other than
            // Error is not caught here and fails the test too.
            ADD_FAILURE() << b.name;
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(b.expected), std::string::npos) << b.name << ": " << e.what();
        }
    }
}

TEST(ParakeetModelFolder, RealSizesHaveTheKnownTensorInventoryAndParameterCount) {
    ParakeetFolderBuilder plain(ParakeetDims::parakeetV2());
    auto entries = plain.weights().entries();
    EXPECT_EQ(entries.size(), 697u);
    size_t parameters = 0, runningStats = 0;
    for (const auto& e : entries) {
        (e.name.find("running_") != std::string::npos ? runningStats : parameters) += e.elements();
        // With use_bias false the linear and convolution layers of a block carry no bias tensor,
        // so a bias name found in a block has to belong to a normalization.
        if (e.name.starts_with("encoder.layers.") && e.name.ends_with(".bias")) {
            EXPECT_NE(e.name.find("norm"), std::string::npos) << e.name << ": no biases with use_bias false";
        }
    }
    EXPECT_EQ(parameters, 617820806u);
    // Counted apart because they are statistics and not trained weights: 24 layers, each with a
    // running mean and a running variance of 1024 values, make 24 * 2 * 1024 = 49152.
    EXPECT_EQ(runningStats, 49152u);
    ParakeetDims q = ParakeetDims::parakeetV2();
    q.quantBits = 4;
    ParakeetFolderBuilder quantized(q);
    // A quantized layer keeps its weight entry, now packed, and gains scales and biases. The 1139
    // - 697 = 442 additional entries are therefore two for each of 221 quantized layers.
    EXPECT_EQ(quantized.weights().entries().size(), 1139u);
}

TEST(ParakeetModel, EncoderFrameCountsFollowTheSubsampling) {
    TempDir dir;
    auto model = writeAndLoad(dir, "m", ParakeetDims::tiny());
    struct Case {
        size_t samples;
        int64_t frames;
    };
    // The counts fit one mel frame per 160 samples plus one, then three halvings that round up.
    // 8000 samples give 51 mel frames, then 26, 13 and 7; 1600 samples give 11, then 6, 3 and 2.
    const Case cases[] = {{1600, 2}, {8000, 7}, {16000, 13}, {32000, 26}, {160000, 126}};
    for (const auto& c : cases) {
        std::vector<float> x = noise(c.samples, 1);
        Tensor mel = model->features(x);
        EXPECT_EQ(model->encoderFrames(mel.dim(0)), c.frames) << c.samples;
        Tensor enc = model->encode(mel);
        EXPECT_EQ(enc.shape(), (Shape{c.frames, 32})) << c.samples;
        for (float v : enc.values()) ASSERT_TRUE(std::isfinite(v));
    }
    // One encoder frame spans eight mel hops of 160 samples: 1280 samples, which is 0.08 s at 16
    // kHz.
    EXPECT_DOUBLE_EQ(model->secondsPerFrame(), 0.08);
}

// ---- the TDT loop with a hand-set joint network ----

// The joint's hidden units stand for (frame, last token) pairs: the encoder output of
// frame t is the unit vector e_t, the saturated LSTMs hold the last token in one slot,
// and a unit fires only when both its frame and its token match. Its output row
// picks the next token and duration from a table.
struct Script {
    int maxSymbols;
    // A pair that is not listed means blank with duration index 1, so a script names just the
    // states it passes through.
    std::map<std::pair<int, int>, std::pair<int, int>> next;  // (frame, last token or 0) → (token or 8 = blank, duration index)
    int maxTokens;
    // Each entry is the token id, the encoder frame it was emitted on and its duration in frames.
    std::vector<TdtToken> expected;
    std::string text;
};

TEST(TdtDecoding, HandSetJointForcesTheExpectedTokensDurationsAndText) {
    // The sizes depend on each other: J must hold T * V = 48 hidden units, D must be at least T so
    // that each frame has its own unit vector, and P needs a slot for each of the tokens 1 to 7.
    // The blank id comes right after the vocabulary.
    const int T = 6, V = 8, P = 8, J = 64, D = 32, blank = V;
    // The three bytes are the word mark U+2581. The literal is split before a, b or c because a
    // hex escape takes in every hex digit that follows it, so an unsplit "\x81a" would be read as
    // one overlong escape.
    const std::vector<std::string> vocabulary{"<unk>", "\xE2\x96\x81" "a", "s.", "\xE2\x96\x81The", "b",
                                              "\xE2\x96\x81" "cat", "\xE2\x96\x81" "c", "x"};
    auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
    // The value an LSTM layer gives in the slot of the last token when its input and output gates
    // are open (sigmoid of 10) and its forget gate is shut. The first layer turns an input of 1
    // into h1, about 0.746, and the second turns h1 into h2, about 0.718. The weights below divide
    // by h2 to cancel it.
    const double h1 = sig(10) * std::tanh(sig(10) * std::tanh(2.0));
    const double h2 = sig(10) * std::tanh(sig(10) * std::tanh(2.0 * h1));
    // In the first script a blank with duration 0 on frame 1 must still move on to frame 2, or the
    // loop would never end. Token 2 then jumps two frames to frame 4, and the last blank jumps to
    // frame 6, past the end. The third script repeats the second but stops at its limit of two
    // tokens.
    const Script scripts[] = {
        {10,
         {{{0, 0}, {3, 0}}, {{0, 3}, {5, 1}}, {{1, 5}, {blank, 0}}, {{2, 5}, {2, 2}}, {{4, 2}, {blank, 2}}},
         100,
         {{3, 0, 0}, {5, 0, 1}, {2, 2, 2}},
         "The cats."},
        // The same token over and over on one frame until max_symbols forces a step.
        {3,
         {{{0, 0}, {1, 0}}, {{0, 1}, {1, 0}}, {{1, 1}, {4, 0}}, {{1, 4}, {blank, 3}}, {{4, 4}, {6, 4}}},
         100,
         {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {4, 1, 0}, {6, 4, 4}},
         "a a ab c"},
        {3,
         {{{0, 0}, {1, 0}}, {{0, 1}, {1, 0}}, {{1, 1}, {4, 0}}, {{1, 4}, {blank, 3}}, {{4, 4}, {6, 4}}},
         2,
         {{1, 0, 0}, {1, 0, 0}},
         "a a"},
    };
    for (const auto& script : scripts) {
        ParakeetDims dims = ParakeetDims::tiny();
        dims.vocabSize = V;
        dims.predHidden = P;
        dims.jointHidden = J;
        dims.maxSymbols = script.maxSymbols;
        ParakeetFolderOptions options;
        options.vocabulary = vocabulary;
        auto& o = options.overrides;
        // Numbers the pairs by frame and then token: frame 2 with last token 5 is unit 21, and the
        // largest in use is 5 * 8 + 7 = 47. The units from 48 on keep the bias of -100 and stay
        // off.
        auto unit = [&](int t, int s) { return t * (V) + s; };
        std::vector<float> encW(J * D, 0.0f), encB(J, -100.0f), predW(J * P, 0.0f), predB(J, 0.0f);
        for (int t = 0; t < T; ++t)
            for (int s = 0; s < V; ++s) {
                // A unit sums 2 for its frame, 2 for its token and a bias of -3. That is 1 when
                // both match, -1 when one does and -3 when neither does, so the sum is positive
                // for the matching pair alone.
                encW[unit(t, s) * D + t] = 2.0f;
                encB[unit(t, s)] = -3.0f;
                if (s == 0) {
                    // Token 0 stands for "nothing emitted yet", where all slots are 0 and the bias
                    // gives the 2. Once a token is held its slot contributes -2 / h2 * h2 = -2,
                    // which cancels the bias and turns the unit off.
                    for (int k = 0; k < P; ++k) predW[unit(t, 0) * P + k] = static_cast<float>(-2.0 / h2);
                    predB[unit(t, 0)] = 2.0f;
                } else {
                    predW[unit(t, s) * P + (s - 1)] = static_cast<float>(2.0 / h2);
                }
            }
        o["joint.enc.weight"] = encW;
        o["joint.enc.bias"] = encB;
        o["joint.pred.weight"] = predW;
        o["joint.pred.bias"] = predB;
        std::vector<float> embed((V + 1) * P, 0.0f);
        // Token k switches on slot k - 1. The rows of token 0 and of the blank stay zero, so the
        // start state leaves the prediction network's output at zero.
        for (int k = 1; k < V; ++k) embed[k * P + (k - 1)] = 1.0f;
        o["decoder.prediction.embed.weight"] = embed;
        for (int l = 0; l < 2; ++l) {
            const std::string p = "decoder.prediction.dec_rnn.lstm." + std::to_string(l) + ".";
            std::vector<float> wx(4 * P * P, 0.0f), bias(4 * P, 0.0f);
            for (int s = 0; s < P; ++s) {
                // Each layer copies its input slot by slot through the candidate rows. The input
                // and output gates are held open by a bias of 10 and the forget gate shut by -10,
                // and the recurrent weights are zero, so the output depends on the last token and
                // practically not on those before it.
                wx[(2 * P + s) * P + s] = 2.0f;
                bias[s] = 10.0f, bias[P + s] = -10.0f, bias[3 * P + s] = 10.0f;
            }
            o[p + "Wx"] = wx;
            o[p + "Wh"] = std::vector<float>(4 * P * P, 0.0f);
            o[p + "bias"] = bias;
        }
        // The joint scores 8 tokens, the blank and 5 durations in one output vector of 14 values,
        // with the durations starting at V + 1.
        const int outputs = V + 1 + 5;
        std::vector<float> outW(outputs * J, 0.0f);
        for (int t = 0; t < T; ++t)
            for (int s = 0; s < V; ++s) {
                auto it = script.next.find({t, s});
                auto [token, duration] = it == script.next.end() ? std::pair{blank, 1} : it->second;
                // The matching unit raises one token row and one duration row by 10 times its
                // value while the other rows stay at 0, so both choices are clear of rounding.
                outW[token * J + unit(t, s)] = 10.0f;
                outW[(V + 1 + duration) * J + unit(t, s)] = 10.0f;
            }
        o["joint.joint_net.2.weight"] = outW;
        o["joint.joint_net.2.bias"] = std::vector<float>(outputs, 0.0f);

        TempDir dir;
        auto model = writeAndLoad(dir, "handset", dims, options);
        Tensor encoded({T, D});
        // Decoding starts from these unit vectors, so the encoder with its random weights has no
        // part in the result.
        for (int t = 0; t < T; ++t) encoded.at(t, t) = 1.0f;
        auto tokens = model->decode(encoded, script.maxTokens);
        EXPECT_EQ(tokens, script.expected) << script.text;
        std::vector<int64_t> ids;
        for (const auto& t : tokens) ids.push_back(t.id);
        EXPECT_EQ(model->detokenize(ids), script.text);
    }
}

TEST(TdtDecoding, DetokenizerTurnsWordMarksIntoSpacesAndSkipsSpecialPieces) {
    TempDir dir;
    ParakeetFolderOptions options;
    // The list has to hold 16 pieces, the vocabulary size of the tiny model, because loading
    // rejects a list of another length. The letters at the end fill it up.
    options.vocabulary = {"<unk>", "\xE2\x96\x81Hel", "lo", ",", "\xE2\x96\x81wor", "ld", "<|nospeech|>", "<pad>",
                          "\xE2\x96\x81", "!", "\xE2\x96\x81\xC3\xA9t\xC3\xA9", "a", "b", "c", "d", "e"};
    auto model = writeAndLoad(dir, "m", ParakeetDims::tiny(), options);
    // Covers lone word marks at both ends (8), whose spaces are trimmed, and the special pieces 0,
    // 6 and 7 in the middle. Those leave nothing behind, not even a space: "ld", 6, 7, "!" becomes
    // "ld!".
    std::vector<int64_t> ids{8, 1, 2, 3, 0, 4, 5, 6, 7, 9, 10, 8};
    EXPECT_EQ(model->detokenize(ids), "Hello, world! \xC3\xA9t\xC3\xA9");
    EXPECT_EQ(model->detokenize({}), "");
}

// ---- transcripts ----

TEST(ParakeetModel, HandSetTextModelSaysItsTextAtEveryPrecision) {
    TempDir dir;
    for (int bits : {0, 4, 8}) {
        ParakeetDims dims = ParakeetDims::tiny();
        dims.quantBits = bits;
        dims.floatType = bits ? DType::BF16 : DType::F32;
        ParakeetFolderOptions options;
        options.text = "Hello world, this is Vocalet speaking with twelve words in all.";
        // The comma expression writes the folder first and then yields its path to the loader.
        auto model = loadSpeechModel((ParakeetFolderBuilder(dims, options).write(dir / ("t" + std::to_string(bits))),
                                      dir / ("t" + std::to_string(bits))));
        GenerationParameters params;
        EXPECT_EQ(model->generate(noise(16000, 2), params).text, options.text) << bits;
        // The hand-set network says its text whatever it hears, so even a quarter second of
        // silence gives the full sentence. The empty results below therefore come from audio too
        // short to give a frame, not from its content.
        EXPECT_EQ(model->generate(std::vector<float>(4000, 0.0f), params).text, options.text) << bits;
        EXPECT_EQ(model->generate({}, params).text, "") << "no audio, no words";
        EXPECT_EQ(model->generate(std::vector<float>(100, 0.2f), params).text, "") << "less than one hop";
        // Each of the first two words is one token, so a limit of two cuts the sentence after
        // "world,".
        params.maxTokens = 2;
        EXPECT_EQ(model->generate(noise(16000, 2), params).text, "Hello world,");
    }
}

TEST(ParakeetModel, QuantizedWeightsStayPackedInMemory) {
    TempDir dir;
    ParakeetDims dims = ParakeetDims::tiny();
    // A wider and deeper model than the tiny default gives the linear weights, which are what gets
    // packed, a larger share of the memory.
    dims.dModel = 64;
    dims.layers = 3;
    auto plain = writeAndLoad(dir, "f", dims);
    dims.quantBits = 4;
    auto packed = writeAndLoad(dir, "q", dims);
    // Four bits are an eighth of a float32, but scales, biases and the unquantized tensors come on
    // top, so the bound is 60 percent. A load that unpacked the weights to floats would exceed it.
    EXPECT_LT(packed->weightBytes(), plain->weightBytes() * 6 / 10);
    // Random but usable: the same audio gives the same text, and the networks stay finite.
    auto x = noise(24000, 5);
    EXPECT_EQ(packed->generate(x, {}).text, packed->generate(x, {}).text);
    Tensor encoded = packed->encode(packed->features(x));
    for (float v : encoded.values()) ASSERT_TRUE(std::isfinite(v));
}

TEST(ParakeetModel, LongAudioIsTranscribedInOverlappingWindows) {
    TempDir dir;
    auto model = writeAndLoad(dir, "m", ParakeetDims::tiny());
    GenerationParameters params;
    // Five seconds of audio in windows of two seconds. Neighbouring windows share at least an
    // eighth of their length, 0.25 s here, so the nominal step is 1.75 s.
    params.chunkDuration = 2.0;
    params.verbose = true;
    LogCapture log;
    auto x = noise(80000, 9);
    std::string chunked = model->generate(x, params).text;
    EXPECT_TRUE(log.contains("window 1/3 (0.0-2.0 s)")) << log.text();
    // The windows start every 1.68 s (21 encoder frames, 1.75 s rounded down to whole frames).
    EXPECT_TRUE(log.contains("window 2/3 (1.7-3.7 s)")) << log.text();
    // The third window starts at 2 * 1.68 = 3.36 s and would run to 5.36 s, so it is cut at the
    // end of the audio and no fourth one is needed.
    EXPECT_TRUE(log.contains("window 3/3 (3.4-5.0 s)")) << log.text();
    EXPECT_FALSE(log.contains("window 4/")) << log.text();
    EXPECT_EQ(model->generate(x, params).text, chunked);
    // The default parameters transcribe five seconds in one pass.
    log.clear();
    params.chunkDuration = 1200.0;
    model->generate(x, params);
    EXPECT_TRUE(log.contains("window 1/1")) << log.text();
}

TEST(ParakeetModel, LongAudioKeepsEveryTokenOfEachWindowOutsideTheSharedSpan) {
    TempDir dir;
    auto model = writeAndLoad(dir, "m", ParakeetDims::tiny());
    // 130 s: a 5 s passage said 26 times. Windows [0, 120] s and [104.96, 130] s: the
    // second starts 1312 encoder frames in (105 s would fall between two frames).
    const size_t rate = 16000;
    const auto passage = noise(5 * rate, 11);
    std::vector<float> x;
    for (int k = 0; k < 26; ++k) x.insert(x.end(), passage.begin(), passage.end());
    GenerationParameters params;
    const auto merged = model->transcribeTokens(x, params);

    // Transcribes one stretch by itself and shifts its times to the start of the whole audio, so
    // the result can be compared with the merged tokens. Both stretches used are at most 120 s
    // long and so take a single window.
    auto window = [&](size_t from, size_t to) {
        auto part = model->transcribeTokens(std::span<const float>(x).subspan(from, to - from), params);
        for (auto& t : part) t.start += static_cast<double>(from) / rate;
        return part;
    };
    // 1679360 samples are 1312 frames of 1280 samples. The start must match the one the model
    // picks itself, because another offset would move the mel frames and could change the tokens.
    const auto earlier = window(0, 120 * rate), later = window(1679360, x.size());
    const double sharedStart = 1679360.0 / rate, sharedEnd = 120.0;
    // The last argument is the time tolerance for pairing tokens of the two windows: three frames,
    // 0.24 s.
    EXPECT_EQ(merged, mergeOverlappingTokens(earlier, later, sharedStart, sharedEnd, 3 * model->secondsPerFrame()));

    auto contains = [&](const AlignedToken& token) {
        for (const auto& t : merged)
            if (t.id == token.id && std::fabs(t.start - token.start) < 1e-6) return true;
        return false;
    };
    size_t late = 0, early = 0;
    for (const auto& t : later)
        if (t.start >= sharedEnd) {
            EXPECT_TRUE(contains(t)) << "lost the token at " << t.start;
            ++late;
        }
    for (const auto& t : earlier)
        if (t.start < sharedStart) {
            EXPECT_TRUE(contains(t)) << "lost the token at " << t.start;
            ++early;
        }
    EXPECT_GT(late, 0u);
    // The first window has about 105 s to itself and the second 10 s of the same repeated passage,
    // so it must contribute more tokens. Together with the check above this also shows that
    // neither loop ran over nothing.
    EXPECT_GT(early, late);
    // Both windows' tokens lie on one grid of whole frames.
    for (const auto& t : merged) {
        const double frames = t.start / model->secondsPerFrame();
        EXPECT_NEAR(frames, std::round(frames), 1e-6) << t.start;
    }
    for (size_t i = 1; i < merged.size(); ++i) ASSERT_LE(merged[i - 1].start, merged[i].start) << i;
}

TEST(ParakeetModel, ConcurrentTranscriptionsMatchSequentialOnes) {
    TempDir dir;
    ParakeetDims dims = ParakeetDims::tiny();
    dims.quantBits = 4;
    auto model = loadSpeechModel((ParakeetFolderBuilder(dims).write(dir / "m"), dir / "m"));
    std::vector<std::vector<float>> inputs{noise(16000, 11), noise(40000, 12), noise(9000, 13)};
    std::vector<std::string> expected;
    // The expected texts come from the same model object before any thread starts, so a difference
    // later can come only from the calls overlapping.
    for (const auto& x : inputs) expected.push_back(model->generate(x, {}).text);
    EXPECT_FALSE(expected[1].empty()) << "random weights still emit tokens";
    std::vector<std::thread> threads;
    // One list per thread, sized before the threads start, so each thread writes to its own
    // element without a lock. The lists are read after the joins.
    std::vector<std::vector<std::string>> got(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int rep = 0; rep < 3; ++rep)
                for (size_t i = 0; i < inputs.size(); ++i) {
                    // Each thread starts at a different place in the list, so different lengths of
                    // audio tend to run at the same time: thread 1 takes the inputs in the order
                    // 1, 2, 0.
                    size_t k = (i + static_cast<size_t>(t)) % inputs.size();
                    got[t].push_back(std::to_string(k) + ":" + model->generate(inputs[k], {}).text);
                }
        });
    for (auto& th : threads) th.join();
    for (const auto& list : got)
        for (const auto& entry : list) {
            // The index before the colon is a single digit, which holds while there are at most
            // ten inputs. The text begins at position 2.
            size_t k = static_cast<size_t>(entry[0] - '0');
            EXPECT_EQ(entry.substr(2), expected[k]);
        }
}

// The position projections kept from a longer window serve a shorter one: its rows
// are the middle of the table, and the encoder output is the one the model gave that
// window before it had seen the longer one (a table made for it alone).
TEST(ParakeetModel, PositionsKeptFromALongerWindowServeAShorterOne) {
    TempDir dir;
    ParakeetDims dims = ParakeetDims::tiny();
    dims.quantBits = 4;
    ParakeetFolderBuilder(dims).write(dir / "m");
    auto model = ParakeetModel::load(dir / "m");
    // The two lengths come to 10 and 41 encoder frames, so the table kept from the second is well
    // longer than the first one needs.
    const Tensor shortMel = model->features(noise(12000, 21)), longMel = model->features(noise(52000, 22));
    // This has to run before the long window is encoded, while the model has seen nothing longer.
    // The last call repeats it on the kept table.
    const Tensor want = model->encode(shortMel);
    model->encode(longMel);
    const Tensor got = model->encode(shortMel);
    ASSERT_EQ(got.shape(), want.shape());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5f * (1.0f + std::abs(want[i]))) << i;
}

// The encoder timed by kind of layer computes what it computes untimed, with every
// kernel; the kinds' times are no more than the whole call's, and an integer kernel's
// quantizing of inputs is part of them.
TEST(ParakeetModel, TheEncoderTimedByKindComputesWhatItComputesUntimed) {
    TempDir dir;
    ParakeetDims dims = ParakeetDims::tiny();
    dims.quantBits = 4;
    ParakeetFolderBuilder(dims).write(dir / "m");
    auto model = ParakeetModel::load(dir / "m");
    const Tensor mel = model->features(noise(52000, 23));
    for (MatmulKernel kernel : supportedMatmulKernels()) {
        ScopedMatmulKernel use(kernel);
        // The untimed and the timed run share the kernel set for this scope, so the outputs must
        // be bit for bit equal. The times start anew for each kernel.
        const Tensor want = model->encode(mel);
        ParakeetModel::EncoderTimes times;
        const auto start = std::chrono::steady_clock::now();
        const Tensor got = model->encode(mel, &times);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_EQ(got.shape(), want.shape()) << matmulKernelName(kernel);
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << matmulKernelName(kernel) << " " << i;
        EXPECT_GT(times.feedForward, 0.0) << matmulKernelName(kernel);
        // The total adds up parts measured inside the call, and the clock here was started before
        // it and stopped after it, so work between the parts may make the wall time larger but not
        // smaller.
        EXPECT_LE(times.total(), wall) << matmulKernelName(kernel);
        EXPECT_LE(times.quantizing, times.total()) << matmulKernelName(kernel);
        EXPECT_EQ(times.quantizing > 0.0, isInt8Kernel(kernel)) << matmulKernelName(kernel);
    }
}

// ---- the bfloat16 kernel against the float32 one ----

double relativeFrobenius(const Tensor& got, const Tensor& want) {
    // The length of the difference divided by the length of `want`: {3, 4.05} against {3, 4} gives
    // 0.05 / 5 = 0.01. The tensor `want` must not be all zeros, or the division has no usable
    // result.
    double diff = 0, norm = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        diff += (double(got[i]) - want[i]) * (double(got[i]) - want[i]);
        norm += double(want[i]) * want[i];
    }
    return std::sqrt(diff / norm);
}

// Every kernel the CPU runs but fp32, with how far its full-size encoder output may
// be from fp32's (relative Frobenius).
std::vector<std::pair<MatmulKernel, double>> fasterKernels() {
    std::vector<std::pair<MatmulKernel, double>> kernels;
    // The integer kernels also round the inputs to 8 bits, so they are allowed twice the error of
    // the others: 0.02 against 0.01.
    for (MatmulKernel k : supportedMatmulKernels())
        if (k != MatmulKernel::Fp32) kernels.emplace_back(k, isInt8Kernel(k) ? 2e-2 : 1e-2);
    return kernels;
}

TEST(ParakeetModel, EveryKernelKeepsTheFullSizeEncoderCloseToFp32) {
    if (fasterKernels().empty()) GTEST_SKIP() << "the CPU runs no kernel but fp32";
    TempDir dir;
    ParakeetDims dims = ParakeetDims::parakeetV2();
    dims.quantBits = 4;
    dims.floatType = DType::BF16;
    auto model = writeAndLoad(dir, "v2", dims);
    for (size_t samples : {size_t{9000}, size_t{43000}}) {  // 0.56 s and 2.7 s
        Tensor mel = model->features(noise(samples, 21));
        Tensor fp32;
        {
            // The scope ends before the loop below, so the fp32 setting does not reach the runs of
            // the other kernels.
            ScopedMatmulKernel kernel(MatmulKernel::Fp32);
            fp32 = model->encode(mel);
        }
        for (auto [kernel, bound] : fasterKernels()) {
            ScopedMatmulKernel use(kernel);
            Tensor got = model->encode(mel);
            ASSERT_EQ(got.shape(), fp32.shape());
            const double error = relativeFrobenius(got, fp32);
            EXPECT_LT(error, bound) << matmulKernelName(kernel) << ", " << samples << " samples";
            // An error of exactly zero would mean the requested kernel was not used and fp32 ran
            // twice, which the upper bound alone would not notice.
            EXPECT_GT(error, 0.0) << matmulKernelName(kernel) << " really differs from fp32";
        }
    }
}

// The load keeps a kernel the CPU runs, or the one VOCALET_MATMUL_KERNEL names (with
// fp32 a float32 attention path); a name the CPU cannot run, or no kernel's name, is
// measured past.
TEST(ParakeetModel, TheKernelIsMeasuredAtLoadingUnlessTheEnvironmentNamesOne) {
    TempDir dir;
    ParakeetDims dims = ParakeetDims::tiny();
    dims.quantBits = 4;
    auto supported = [](MatmulKernel k) {
        const auto all = supportedMatmulKernels();
        return std::find(all.begin(), all.end(), k) != all.end();
    };
    ::unsetenv("VOCALET_MATMUL_KERNEL");
    auto model = writeAndLoad(dir, "m", dims);
    EXPECT_TRUE(supported(model->chosenKernel()));
    const auto paths = supportedAttentionPaths();
    EXPECT_NE(std::find(paths.begin(), paths.end(), model->chosenAttention()), paths.end());
    for (MatmulKernel kernel : supportedMatmulKernels()) {
        ::setenv("VOCALET_MATMUL_KERNEL", matmulKernelName(kernel), 1);
        // The variable is read while loading, so each name needs a load of its own. It belongs to
        // the whole process and stays set until it is replaced or unset at the end of the test.
        auto named = ParakeetModel::load(dir / "m");
        EXPECT_EQ(named->chosenKernel(), kernel) << matmulKernelName(kernel);
        // A float32 run is float32 throughout: its attention scores too.
        if (kernel == MatmulKernel::Fp32) {
            EXPECT_NE(named->chosenAttention(), AttentionPath::Bf16Panels);
        }
    }
    // Neither an unknown name nor an empty one makes the load fail; the model still ends up with a
    // kernel this CPU runs.
    for (const char* name : {"int8-nonsense", ""}) {
        ::setenv("VOCALET_MATMUL_KERNEL", name, 1);
        EXPECT_TRUE(supported(ParakeetModel::load(dir / "m")->chosenKernel())) << name;
    }
    ::unsetenv("VOCALET_MATMUL_KERNEL");
    EXPECT_EQ(matmulKernelFromName("int8-avx2"), MatmulKernel::Int8Avx2);
    // A name has to match in full: the common beginning of the integer kernels' names gives no
    // kernel.
    EXPECT_FALSE(matmulKernelFromName("int8"));
}

// The load times only what will run: the integer kernels multiply only weights with
// integer panels, so for a float model they are not offered (their times would be
// fp32's); for a 4-bit model every kernel the CPU runs is timed. Every load logs one
// line naming the kernel it runs: with the times of those timed, or, with one
// candidate alone, that it is the only one (at this start and at a later one, which
// takes the timed choice from the cache). The kernel chosen is the one whose encoder
// products the load predicted least.
TEST(ParakeetModel, TheLoadTimesOnlyKernelsThatRunOnTheModelsWeights) {
    ::unsetenv("VOCALET_MATMUL_KERNEL");
    TempDir dir;
    for (int bits : {0, 4}) {
        ParakeetDims dims = ParakeetDims::tiny();
        dims.quantBits = bits;
        dims.floatType = bits ? DType::BF16 : DType::F32;
        const std::string name = "k" + std::to_string(bits);
        ParakeetFolderBuilder(dims).write(dir / name);
        // The kernels a load may choose from for this model, in the order of
        // supportedMatmulKernels(). The measured times are compared with this list position by
        // position further down.
        std::vector<MatmulKernel> offered;
        for (MatmulKernel k : supportedMatmulKernels())
            if (bits || !isInt8Kernel(k)) offered.push_back(k);
        for (bool later : {false, true}) {
            const std::string what = std::to_string(bits) + " bits, " + (later ? "later start" : "first start");
            LogCapture log;
            // Both passes use the same cache folder. The first finds no entry for this model and
            // measures, and the second finds the choice the first one stored, which is why the
            // order of the two matters.
            const auto model = ParakeetModel::load(dir / name, ModelLoadOptions{dir / "cache"});
            (void)model->loadReport();  // the cache file written
            std::vector<std::string> kernelLines;
            for (const std::string& line : log.lines()) {
                if (line.starts_with("ParakeetModel: kernel ")) kernelLines.push_back(line);
                EXPECT_FALSE(line.starts_with("ParakeetModel: ,")) << what << ": " << line;
            }
            ASSERT_EQ(kernelLines.size(), 1u) << what << ": " << log.text();
            const std::string& line = kernelLines.front();
            const std::string chosen = matmulKernelName(model->chosenKernel());
            EXPECT_TRUE(line.starts_with("ParakeetModel: kernel " + chosen + (offered.size() == 1 ? "," : " (")))
                << what << ": " << line;
            EXPECT_EQ(line.find("timed at an earlier start") != std::string::npos, later && offered.size() > 1)
                << what << ": " << line;
            if (offered.size() == 1) {
                EXPECT_EQ(line, "ParakeetModel: kernel fp32, the only one for this model on this CPU\n") << what;
            } else {
                // Cutting the line at the parenthesis leaves out the name of the chosen kernel in
                // front of it, which would otherwise count as timed. The space after each name
                // below keeps it from matching the beginning of a longer one.
                const std::string timed = line.substr(line.find('('));  // "(<name> <time> ms, …)"
                for (MatmulKernel k : supportedMatmulKernels())
                    EXPECT_EQ(timed.find(std::string(matmulKernelName(k)) + " ") != std::string::npos,
                              std::find(offered.begin(), offered.end(), k) != offered.end())
                        << what << ", " << matmulKernelName(k) << ": " << timed;
            }
            EXPECT_NE(std::find(offered.begin(), offered.end(), model->chosenKernel()), offered.end())
                << what << ": " << chosen;
            // The rule, on the times this load measured: every offered kernel predicted the
            // encoder's products, and none of those passed over predicted less than the one
            // chosen. A load that timed nothing has no times.
            const auto& times = model->loadReport().kernelTimes;
            if (later || offered.size() == 1) {
                EXPECT_TRUE(times.empty()) << what;
                continue;
            }
            ASSERT_EQ(times.size(), offered.size()) << what;
            // The -1 would pass the comparison below for any times, but the chosen kernel was
            // already checked to be among those offered, and the times are checked to list exactly
            // those, so it gets replaced.
            double chosenTime = -1;
            for (size_t i = 0; i < times.size(); ++i) {
                EXPECT_EQ(times[i].first, offered[i]) << what;
                EXPECT_GT(times[i].second, 0.0) << what << ", " << matmulKernelName(times[i].first);
                if (times[i].first == model->chosenKernel()) chosenTime = times[i].second;
            }
            for (const auto& [kernel, time] : times)
                EXPECT_LE(chosenTime, time) << what << ": " << chosen << " chosen over " << matmulKernelName(kernel);
        }
    }
}

TEST(ParakeetModel, TinyFoldersGiveTheSameTokensWithEveryKernel) {
    if (fasterKernels().empty()) GTEST_SKIP() << "the CPU runs no kernel but fp32";
    TempDir dir;
    for (int bits : {0, 4, 8}) {
        for (bool handSet : {false, true}) {
            ParakeetDims dims = ParakeetDims::tiny();
            dims.quantBits = bits;
            dims.floatType = bits ? DType::BF16 : DType::F32;
            ParakeetFolderOptions options;
            if (handSet) options.text = "Hello world, this is Vocalet speaking with twelve words in all.";
            auto model = writeAndLoad(dir, "t" + std::to_string(bits) + (handSet ? "h" : "r"), dims, options);
            for (uint32_t seed : {31u, 32u, 33u}) {
                Tensor mel = model->features(noise(16000 + 9000 * seed % 4, seed));
                std::vector<TdtToken> fp32;
                {
                    ScopedMatmulKernel kernel(MatmulKernel::Fp32);
                    fp32 = model->decode(model->encode(mel), 8192);
                }
                if (!handSet) {
                    // Guards the comparisons below for random weights: two empty token lists would
                    // be equal and show nothing.
                    EXPECT_FALSE(fp32.empty());
                }
                for (auto [kernel, bound] : fasterKernels()) {
                    ScopedMatmulKernel use(kernel);
                    // Compares frames and durations as well as ids, so a kernel that shifts a
                    // token by one frame fails even when the text is the same.
                    EXPECT_EQ(model->decode(model->encode(mel), 8192), fp32)
                        << matmulKernelName(kernel) << ", " << bits << " bits, " << (handSet ? "hand-set" : "random")
                        << ", seed " << seed;
                }
            }
        }
    }
}

// Every kernel the CPU runs, with the model set up for it as a load that chooses it
// sets it up, gives the tokens of an independent float64 reference on tiny random
// folders of every precision.
TEST(ParakeetModel, TinyFoldersGiveTheFloat64ReferenceTokensWithEveryKernel) {
    TempDir dir;
    size_t decodes = 0;
    for (int bits : {0, 4, 8}) {
        ParakeetDims dims = ParakeetDims::tiny();
        dims.quantBits = bits;
        dims.floatType = bits ? DType::BF16 : DType::F32;
        const std::string name = "r" + std::to_string(bits);
        ParakeetFolderBuilder(dims).write(dir / name);
        // The reference reads the same folder from disk and is built once per precision, as its
        // results do not depend on the kernel.
        const ParakeetReference reference(dir / name);
        std::vector<Tensor> mels;
        std::vector<std::vector<TdtToken>> want;
        {
            ::unsetenv("VOCALET_MATMUL_KERNEL");
            const auto model = ParakeetModel::load(dir / name);
            for (uint32_t seed : {31u, 32u, 33u}) {
                // The mel features are computed once and given both to the reference and to each
                // kernel's model below, so a difference in tokens comes from the encoder or the
                // decoding and not from the features.
                mels.push_back(model->features(noise(16000 + 9000 * seed % 4, seed)));
                int64_t frames = 0;
                const std::vector<double> encoded = reference.encode(mels.back(), &frames);
                want.push_back(reference.decode(encoded, frames, 8192));
                EXPECT_FALSE(want.back().empty()) << bits << " bits, seed " << seed;
            }
        }
        for (MatmulKernel kernel : supportedMatmulKernels()) {
            ::setenv("VOCALET_MATMUL_KERNEL", matmulKernelName(kernel), 1);
            // The kernel is named through the environment before loading, not switched afterwards,
            // so the model is also prepared for it. The assertion that follows makes sure the load
            // did not fall back to measuring.
            const auto model = ParakeetModel::load(dir / name);
            ASSERT_EQ(model->chosenKernel(), kernel);
            for (size_t i = 0; i < mels.size(); ++i, ++decodes)
                EXPECT_EQ(model->decode(model->encode(mels[i]), 8192), want[i])
                    << matmulKernelName(kernel) << ", " << bits << " bits, seed " << 31 + i;
        }
    }
    ::unsetenv("VOCALET_MATMUL_KERNEL");
    // Three precisions with three inputs each make nine decodes per kernel, so a loop that was
    // skipped shows up here.
    EXPECT_EQ(decodes, 9 * supportedMatmulKernels().size());
}

// The float32 encoder follows the float64 reference frame by frame at lengths that
// end inside and at the edge of the subsampling's blocks of frames, whether one thread
// or several compute them (the blocks are split among the threads).
TEST(ParakeetModel, TheFloat32EncoderFollowsTheFloat64ReferenceAtEveryLengthAndThreadCount) {
    TempDir dir;
    ParakeetDims dims = ParakeetDims::tiny();
    dims.subsamplingChannels = 32;  // the channel count the vector convolutions take
    ParakeetFolderBuilder(dims).write(dir / "m");
    const ParakeetReference reference(dir / "m");
    ::setenv("VOCALET_MATMUL_KERNEL", "fp32", 1);
    // The kernel is fixed during the load, so the variable can be unset right after it and does
    // not reach later tests.
    const auto model = ParakeetModel::load(dir / "m");
    ::unsetenv("VOCALET_MATMUL_KERNEL");
    std::vector<int64_t> seen;
    // The lengths are picked by the encoder frames they give, at 160 samples per mel frame plus
    // one and three halvings rounded up. 5300 samples give 34 mel frames, then 17, 9 and 5; 41000
    // give 257, then 129, 65 and 33.
    for (size_t samples : {400, 1300, 2600, 3900, 5300, 6600, 10000, 19000, 41000}) {
        const Tensor mel = model->features(noise(samples, static_cast<uint32_t>(samples)));
        int64_t frames = 0;
        const std::vector<double> want = reference.encode(mel, &frames);
        seen.push_back(frames);
        for (unsigned threads : {1u, 3u}) {
            // The pool is in force until the end of this loop pass, so the encoder call inside it
            // splits its work among 1 or 3 threads. The reference was computed once, outside it.
            ComputePool pool(threads);
            ScopedComputePool scope(pool);
            const Tensor got = model->encode(mel);
            ASSERT_EQ(got.dim(0), frames) << samples << " samples";
            const int64_t D = got.dim(1);
            // The error is taken for each frame by itself. Over the whole output a single bad
            // frame at the edge of a block could disappear among many good ones.
            for (int64_t t = 0; t < frames; ++t) {
                double diff = 0, norm = 0;
                for (int64_t d = 0; d < D; ++d) {
                    const double w = want[static_cast<size_t>(t * D + d)], g = got.row(t)[d];
                    diff += (g - w) * (g - w), norm += w * w;
                }
                EXPECT_LT(std::sqrt(diff / norm), 1e-4)
                    << "frame " << t << " of " << frames << ", " << threads << " threads";
            }
        }
    }
    // Frame counts below, at and past a multiple of the blocks' four frames, and many blocks.
    EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 8, 15, 33}));
}

// ---- loading errors ----

struct LoadCase {
    const char* name;
    int bits;
    // Changes the config or the tensors in memory. Either function may be null, and then the step
    // is left out.
    std::function<void(ParakeetFolderBuilder&)> edit;                  // before writing
    std::function<void(const std::filesystem::path& folder)> damage;  // after writing
    // A part of the message that has to appear. It names the tensor, key or reason, so an error
    // raised for something else does not pass.
    const char* expected;
};

TEST(ParakeetModel, LoadingErrorsAreClearAndNeverCrash) {
    // Takes the full name of a single tensor, such as "joint.enc.biases", and removes that one
    // alone.
    auto removeModule = [](ParakeetFolderBuilder& b, const std::string& name) { b.weights().remove(name); };
    auto truncate = [](const std::filesystem::path& file, double keep) {
        // Keeps the given share of the file's bytes, rounded down, and cuts off the end.
        std::filesystem::resize_file(file, static_cast<uintmax_t>(std::filesystem::file_size(file) * keep));
    };
    const std::string l0 = "encoder.layers.0.";
    // The shapes follow from the tiny model's width of 32. At 8 bits, 32 inputs fill 32 * 8 / 32 =
    // 8 packed words, hence [32, 8], while the 4-bit folder holds 4. The two sizes past int are
    // 2^32 + 4 and 2^32 + 32, which would pass as 4 and 32 if they were cut to 32 bits.
    const LoadCase cases[] = {
        {"no config.json", 0, nullptr, [](auto& f) { std::filesystem::remove(f / "config.json"); }, "config.json is missing"},
        {"config not JSON", 0, nullptr, [](auto& f) { std::ofstream(f / "config.json") << "{oops"; }, "not valid JSON"},
        {"config of another model", 0,
         [](auto& b) { b.config()["target"] = "nemo.collections.asr.models.ctc_bpe_models.EncDecCTCModelBPE"; }, nullptr,
         "config.json: the model type"},
        {"no weights", 0, nullptr, [](auto& f) { std::filesystem::remove(f / "model.safetensors"); },
         "model.safetensors is missing"},
        {"weights not safetensors", 0, nullptr, [](auto& f) { std::ofstream(f / "model.safetensors") << "garbage!garbage!"; },
         "is not usable"},
        {"missing tensor", 0, [&](auto& b) { removeModule(b, "encoder.layers.1.self_attn.linear_v.weight"); }, nullptr,
         "\"encoder.layers.1.self_attn.linear_v.weight\" is missing"},
        {"missing norm", 0, [&](auto& b) { removeModule(b, l0 + "norm_out.bias"); }, nullptr, "norm_out.bias\" is missing"},
        {"wrong shape", 0,
         [&](auto& b) { b.weights().addFloats(l0 + "conv.depthwise_conv.weight", {32, 7, 1}, std::vector<float>(224)); },
         nullptr, "has shape [32, 7, 1], expected [32, 9, 1]"},
        {"wrong dtype", 0,
         [&](auto& b) { b.weights().addBytes(l0 + "norm_out.weight", DType::U8, {32}, std::string(32, '\1')); }, nullptr,
         "dtype U8, not a float type"},
        {"truncated file", 0, nullptr, [&](auto& f) { truncate(f / "model.safetensors", 0.6); }, "truncated"},
        {"truncated quantized file", 4, nullptr, [&](auto& f) { truncate(f / "model.safetensors", 0.95); }, "truncated"},
        {"scales without biases", 4, [&](auto& b) { removeModule(b, "joint.enc.biases"); }, nullptr,
         "\"joint.enc\" has \"joint.enc.scales\" but no \"joint.enc.biases\" (mixed quantized and unquantized parts)"},
        {"packed weight without scales", 4,
         [&](auto& b) {
             // Both have to go: with one of them left the layer would count as half quantized and
             // give the message of the case before.
             removeModule(b, l0 + "feed_forward1.linear1.scales");
             removeModule(b, l0 + "feed_forward1.linear1.biases");
         },
         nullptr, "is packed (U32) but \"encoder.layers.0.feed_forward1.linear1.scales\" is missing"},
        {"scales beside a float weight", 0,
         [&](auto& b) {
             // Scales and biases are added as a complete pair, so the complaint is about the float
             // weight beside them and not about a missing partner.
             b.weights().addFloats(l0 + "self_attn.linear_q.scales", {32, 1}, std::vector<float>(32));
             b.weights().addFloats(l0 + "self_attn.linear_q.biases", {32, 1}, std::vector<float>(32));
         },
         nullptr, "its weight is F32, not packed U32"},
        {"quantized convolution", 0,
         [&](auto& b) {
             // The 64 rows are twice the model width of 32, the output size of this convolution,
             // so the kind of layer is what is wrong and not the shape.
             b.weights().addFloats(l0 + "conv.pointwise_conv1.scales", {64, 1}, std::vector<float>(64));
             b.weights().addFloats(l0 + "conv.pointwise_conv1.biases", {64, 1}, std::vector<float>(64));
         },
         nullptr, "\"encoder.layers.0.conv.pointwise_conv1\" is quantized, which a layer of this kind cannot be"},
        {"quantized folder, plain config", 4, [](auto& b) { b.config().erase("quantization"); }, nullptr,
         "config.json has no \"quantization\" section"},
        {"bits differ from the config", 4, [](auto& b) { b.config()["quantization"]["bits"] = 8; }, nullptr,
         "expected [32, 8] for 8-bit quantization"},
        {"bias although use_bias is false", 0,
         [&](auto& b) { b.weights().addFloats(l0 + "feed_forward1.linear1.bias", {128}, std::vector<float>(128)); }, nullptr,
         "config.json says the layer has no bias"},
        {"use_bias true without biases", 0, [](auto& b) { b.config()["encoder"]["use_bias"] = true; }, nullptr,
         "feed_forward1.linear1.bias\" is missing"},
        {"vocabulary too short", 0,
         [](auto& b) {
             // Both copies of the list shrink from 16 to 15 pieces, so they still agree with each
             // other but no longer with the vocabulary size.
             b.config()["joint"]["vocabulary"].erase(0);
             b.config()["labels"].erase(0);
         },
         nullptr, "the vocabulary has 15 pieces"},
        {"config nested 70,000 levels", 0, nullptr,
         [](auto& f) { std::ofstream(f / "config.json") << "{\"a\":" << std::string(70000, '[') << std::string(70000, ']') << "}"; },
         "not valid JSON"},
        {"window size 1e300", 0, [](auto& b) { b.config()["preprocessor"]["window_size"] = 1e300; }, nullptr,
         "window_size or window_stride is unusable"},
        {"window stride NaN-like", 0, [](auto& b) { b.config()["preprocessor"]["window_stride"] = -1e300; }, nullptr,
         "window_size or window_stride is unusable"},
        {"log guard 1e300", 0, [](auto& b) { b.config()["preprocessor"]["log_zero_guard_value"] = 1e300; }, nullptr,
         "log_zero_guard_value is unusable"},
        {"feed-forward size past int", 0,
         [](auto& b) {
             // The product of the two is 4,000,000,000, above the largest 32-bit int of
             // 2,147,483,647, though each factor fits by itself.
             b.config()["encoder"]["d_model"] = 4000000;
             b.config()["encoder"]["ff_expansion_factor"] = 1000;
         },
         nullptr, "ff_expansion_factor is unusable"},
        {"bits past int", 4, [](auto& b) { b.config()["quantization"]["bits"] = 4294967300LL; }, nullptr,
         "is not a whole number of bits"},
        {"group size past int", 4, [](auto& b) { b.config()["quantization"]["group_size"] = 4294967328LL; }, nullptr,
         "group_size\" is not a positive whole number"},
        {"NaN weight", 0,
         [&](auto& b) {
             std::vector<float> v(32, 1.0f);
             // A single bad value among good ones, away from both ends, so a check of just the
             // first or last value would miss it.
             v[7] = std::nanf("");
             b.weights().addFloats(l0 + "norm_out.weight", {32}, v);
         },
         nullptr, "the tensor \"encoder.layers.0.norm_out.weight\" holds a value that is not finite"},
        {"infinite quantization scale", 4,
         [&](auto& b) {
             std::vector<float> v(32, 0.01f);
             v[3] = INFINITY;
             b.weights().addFloats(l0 + "self_attn.linear_q.scales", {32, 1}, v);
         },
         nullptr, "the tensor \"encoder.layers.0.self_attn.linear_q.scales\" holds a value that is not finite"},
    };
    for (const auto& c : cases) {
        // Each case gets a new folder, so the damage of one does not carry over to the next.
        TempDir dir;
        ParakeetDims dims = ParakeetDims::tiny();
        dims.quantBits = c.bits;
        ParakeetFolderBuilder builder(dims);
        // The order is fixed: edits go in before the folder is written, damage is done to the
        // files after it.
        if (c.edit) c.edit(builder);
        const auto folder = dir / "model";
        builder.write(folder);
        if (c.damage) c.damage(folder);
        try {
            loadSpeechModel(folder);
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const Error& e) {
            std::string message = e.what();
            EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
            // The message must also name the folder, so that a user with several models can tell
            // which one failed to load.
            EXPECT_NE(message.find(folder.string()), std::string::npos) << c.name << ": " << message;
        }
    }
    TempDir dir;
    try {
        // Nothing was ever written under this path, so the load has to report the absent folder
        // itself, with other words than for an absent file within one.
        loadSpeechModel(dir / "absent");
        ADD_FAILURE() << "absent folder loaded";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace vocalet::runtime
