/*
 * Loads a folder's tensors into float64 matrices, then turns log-mel features into encoder frames
 * and those frames into tokens. The constructor fills two maps, one of float tensors and one of
 * packed words, which stay unchanged afterwards. Weights are looked up by module name: linear()
 * rebuilds a quantized matrix on demand, and apply() multiplies by it, so both encode() and
 * decode() go through the same reader. encode() subsamples the features, then runs the layers in
 * place on one [T, D] array. decode() takes that array with the frame count encode() reports, and
 * keeps its recurrent state local to the call.
 */
#include "parakeet_reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/file_util.h"
#include "runtime/safetensors.h"

namespace vocalet::runtime {
namespace {

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }
double silu(double v) { return v * sigmoid(v); }

// Rows [n, d] normalized to zero mean and unit variance, then scaled and shifted.
void layerNorm(std::vector<double>& x, int64_t n, int64_t d, const std::vector<double>& weight,
               const std::vector<double>& bias) {
    // The variance divides by d, not d − 1, and the 1e-5 sits inside the square root. A constant
    // row therefore has zero deviations and comes out as exactly the bias instead of dividing by
    // zero.
    for (int64_t r = 0; r < n; ++r) {
        double* row = x.data() + r * d;
        double mean = 0, var = 0;
        for (int64_t k = 0; k < d; ++k) mean += row[k];
        mean /= static_cast<double>(d);
        for (int64_t k = 0; k < d; ++k) var += (row[k] - mean) * (row[k] - mean);
        var /= static_cast<double>(d);
        const double inv = 1.0 / std::sqrt(var + 1e-5);
        for (int64_t k = 0; k < d; ++k) row[k] = (row[k] - mean) * inv * weight[k] + bias[k];
    }
}

// For n ≥ 1 this is n / 2 rounded up: 80 gives 79 / 2 + 1 = 40, and 5 gives 4 / 2 + 1 = 3.
int64_t halved(int64_t n) { return (n + 2 - 3) / 2 + 1; }  // kernel 3, stride 2, padding 1

}  // namespace

ParakeetReference::ParakeetReference(const std::filesystem::path& folder) {
    auto text = readFile(folder / "config.json");
    if (!text) throw std::runtime_error("no config.json in " + folder.string());
    config_ = ParakeetConfig::fromJson(nlohmann::json::parse(*text));
    const SafetensorsFile file = SafetensorsFile::open(folder / "model.safetensors");
    for (const TensorInfo& info : file.tensors()) {
        // U32 tensors hold packed codes, so they are kept as raw words; converting them to
        // floating point would lose the bit layout linear() reads.
        if (info.dtype == DType::U32) {
            std::vector<uint32_t> words(info.elements());
            const auto bytes = file.bytes(info);
            std::memcpy(words.data(), bytes.data(), words.size() * sizeof(uint32_t));
            packed_[info.name] = std::move(words);
            continue;
        }
        const Tensor t = file.toTensor(info);
        Matrix m;
        // Only the first dimension survives as rows, and the others are flattened into cols. A
        // vector of length n becomes n × 1, which is why biases are read through v by plain index.
        // Zero rows give zero cols rather than a division by zero.
        m.rows = info.shape.empty() ? 1 : info.shape[0];
        m.cols = m.rows ? static_cast<int64_t>(t.size()) / m.rows : 0;
        m.v.assign(t.values().begin(), t.values().end());
        tensors_[info.name] = std::move(m);
    }
}

ParakeetReference::Matrix ParakeetReference::floats(const std::string& name) const {
    auto it = tensors_.find(name);
    if (it == tensors_.end()) throw std::runtime_error("no tensor " + name);
    return it->second;
}

ParakeetReference::Matrix ParakeetReference::linear(const std::string& module) const {
    // The presence of scales is what marks a module as quantized; without them the float weight is
    // returned as stored.
    if (!has(module + ".scales")) return floats(module + ".weight");
    const auto spec = config_.quantizationFor(module);
    if (!spec) throw std::runtime_error(module + " is quantized without a quantization setting");
    const Matrix scales = floats(module + ".scales"), biases = floats(module + ".biases");
    const std::vector<uint32_t>& words = packed_.at(module + ".weight");
    Matrix w;
    w.rows = scales.rows;
    // One scale and one bias serve groupSize neighbouring columns, so the dense width follows from
    // the scales: 4 groups of 32 make 128 columns.
    w.cols = scales.cols * spec->groupSize;
    w.v.resize(static_cast<size_t>(w.rows * w.cols));
    // Each row starts on a fresh word, so cols · bits has to be a multiple of 32: 64 columns of 4
    // bits take 8 words.
    const int64_t wordsPerRow = w.cols * spec->bits / 32;
    for (int64_t r = 0; r < w.rows; ++r)
        for (int64_t j = 0; j < w.cols; ++j) {
            // Code j of the row: bits j·b … j·b + b − 1 of its little-endian bit stream.
            uint32_t q = 0;
            // Going bit by bit handles codes that straddle two words without a special case: with
            // 3 bits, code 10 covers bits 30, 31 and 32, so its top bit comes from the next word.
            for (int b = 0; b < spec->bits; ++b) {
                const int64_t bit = j * spec->bits + b;
                q |= ((words[static_cast<size_t>(r * wordsPerRow + bit / 32)] >> (bit % 32)) & 1u) << b;
            }
            const int64_t g = j / spec->groupSize;
            w.v[static_cast<size_t>(r * w.cols + j)] = scales.at(r, g) * q + biases.at(r, g);
        }
    return w;
}

std::vector<double> ParakeetReference::apply(const std::string& module, const std::vector<double>& x, int64_t n) const {
    // The matrix is looked up, and dequantized if needed, again on every call. Its cols fix how x
    // is split into rows, so x must hold n · cols values.
    const Matrix w = linear(module);
    const bool hasBias = has(module + ".bias");
    const Matrix bias = hasBias ? floats(module + ".bias") : Matrix{};
    std::vector<double> y(static_cast<size_t>(n * w.rows));
    for (int64_t i = 0; i < n; ++i)
        for (int64_t o = 0; o < w.rows; ++o) {
            double s = hasBias ? bias.v[static_cast<size_t>(o)] : 0.0;
            for (int64_t k = 0; k < w.cols; ++k) s += x[static_cast<size_t>(i * w.cols + k)] * w.at(o, k);
            y[static_cast<size_t>(i * w.rows + o)] = s;
        }
    return y;
}

std::vector<double> ParakeetReference::encode(const Tensor& mel, int64_t* frames) const {
    const ParakeetConfig& c = config_;
    const int64_t C = c.subsamplingChannels, D = c.dModel, H = c.heads, dk = D / H, K = c.convKernel;
    // Subsampling: images [time, frequency, channels].
    int64_t T = mel.dim(0), F = mel.dim(1), channels = 1;
    std::vector<double> image(mel.values().begin(), mel.values().end());
    // A 3 × 3 convolution of stride 2 and padding 1, full (groups 1) or depthwise.
    auto conv3 = [&](const std::string& name, bool depthwise) {
        const Matrix w = floats(name + ".weight"), b = floats(name + ".bias");
        // The lambda reads T, F, channels and image by reference and replaces them only after the
        // whole output is computed, so each call continues from the shape the last one left.
        const int64_t T2 = halved(T), F2 = halved(F);
        std::vector<double> out(static_cast<size_t>(T2 * F2 * C));
        for (int64_t t = 0; t < T2; ++t)
            for (int64_t f = 0; f < F2; ++f)
                for (int64_t o = 0; o < C; ++o) {
                    double s = b.v[static_cast<size_t>(o)];
                    for (int64_t i = 0; i < 3; ++i)
                        for (int64_t j = 0; j < 3; ++j) {
                            const int64_t ti = 2 * t + i - 1, fj = 2 * f + j - 1;
                            // Skipping a tap outside the image equals zero padding; at t = 0 the
                            // tap i = 0 would read row −1.
                            if (ti < 0 || ti >= T || fj < 0 || fj >= F) continue;
                            const int64_t ch = depthwise ? o : 0;  // the full one has one input channel
                            // Each filter has a single input channel in both modes, so its nine
                            // weights lie together, indexed by time and then frequency.
                            s += w.v[static_cast<size_t>((o * 3 + i) * 3 + j)] *
                                 image[static_cast<size_t>((ti * F + fj) * channels + ch)];
                        }
                    out[static_cast<size_t>((t * F2 + f) * C + o)] = s;
                }
        image = std::move(out);
        T = T2;
        F = F2;
        channels = C;
    };
    auto relu = [&] {
        for (double& v : image) v = std::max(v, 0.0);
    };
    conv3("encoder.pre_encode.conv.0", false);
    relu();
    // Stage 1 uses conv.2 and conv.3, stage 2 uses conv.5 and conv.6. The first of each pair is
    // depthwise and halves the image; the second is a 1 × 1 convolution mixing channels, which
    // equals a linear layer over T · F positions.
    for (int s = 1; s < c.subsamplingStages(); ++s) {
        conv3("encoder.pre_encode.conv." + std::to_string(3 * s - 1), true);
        image = apply("encoder.pre_encode.conv." + std::to_string(3 * s), image, T * F);
        relu();
    }
    // Each frame's channels × frequencies, channel-major, into the output projection.
    std::vector<double> flat(static_cast<size_t>(T * C * F));
    // The image is channel-last, so the axes must be swapped here: with F = 10, channel 1 at
    // frequency 0 moves to offset 10 of its frame. The projection's columns depend on this order.
    for (int64_t t = 0; t < T; ++t)
        for (int64_t ch = 0; ch < C; ++ch)
            for (int64_t f = 0; f < F; ++f)
                flat[static_cast<size_t>(t * C * F + ch * F + f)] = image[static_cast<size_t>((t * F + f) * C + ch)];
    std::vector<double> x = apply("encoder.pre_encode.out", flat, T);
    // Only the features are scaled. The position table below is never added to x; it enters
    // through the attention scores.
    if (c.xscaling)
        for (double& v : x) v *= std::sqrt(static_cast<double>(D));

    // Relative positions T − 1 … −(T − 1), sinusoids of 10000^(−2k/D).
    std::vector<double> pe(static_cast<size_t>((2 * T - 1) * D));
    // Row i stands for position T − 1 − i: with T = 3 the rows are 2, 1, 0, −1, −2. The attention
    // loop inverts this mapping, so the two must change together.
    for (int64_t i = 0; i < 2 * T - 1; ++i)
        for (int64_t k = 0; k < D / 2; ++k) {
            const double r = static_cast<double>(T - 1 - i), omega = std::pow(10000.0, -2.0 * k / D);
            pe[static_cast<size_t>(i * D + 2 * k)] = std::sin(r * omega);
            pe[static_cast<size_t>(i * D + 2 * k + 1)] = std::cos(r * omega);
        }

    auto residualFeedForward = [&](const std::string& p, const std::string& name) {
        // Normalization works on a copy, so the residual is added to the unnormalized x.
        std::vector<double> h = x;
        layerNorm(h, T, D, floats(p + "norm_" + name + ".weight").v, floats(p + "norm_" + name + ".bias").v);
        h = apply(p + name + ".linear1", h, T);
        for (double& v : h) v = silu(v);
        h = apply(p + name + ".linear2", h, T);
        // This branch is added at half weight, unlike the attention and convolution branches,
        // which are added whole.
        for (size_t i = 0; i < x.size(); ++i) x[i] += 0.5 * h[i];
    };
    for (int l = 0; l < c.layers; ++l) {
        const std::string p = "encoder.layers." + std::to_string(l) + ".";
        residualFeedForward(p, "feed_forward1");

        std::vector<double> h = x;
        layerNorm(h, T, D, floats(p + "norm_self_att.weight").v, floats(p + "norm_self_att.bias").v);
        const std::string a = p + "self_attn.";
        const std::vector<double> q = apply(a + "linear_q", h, T), k = apply(a + "linear_k", h, T),
                                  v = apply(a + "linear_v", h, T), pos = apply(a + "linear_pos", pe, 2 * T - 1);
        const Matrix u = floats(a + "pos_bias_u"), bv = floats(a + "pos_bias_v");
        std::vector<double> context(static_cast<size_t>(T * D));
        for (int64_t hd = 0; hd < H; ++hd)
            for (int64_t i = 0; i < T; ++i) {
                std::vector<double> scores(static_cast<size_t>(T));
                for (int64_t j = 0; j < T; ++j) {
                    // With T = 3, i = 2 and j = 0 give row 0 (position 2), and i = 0, j = 2 give
                    // row 4 (position −2). Indexing directly makes a shift of the score matrix
                    // unnecessary.
                    const int64_t row = T - 1 - (i - j);  // relative position i − j
                    double content = 0, position = 0;
                    for (int64_t e = 0; e < dk; ++e) {
                        const double qe = q[static_cast<size_t>(i * D + hd * dk + e)];
                        content += (qe + u.at(hd, e)) * k[static_cast<size_t>(j * D + hd * dk + e)];
                        position += (qe + bv.at(hd, e)) * pos[static_cast<size_t>(row * D + hd * dk + e)];
                    }
                    scores[static_cast<size_t>(j)] = (content + position) / std::sqrt(static_cast<double>(dk));
                }
                // Subtracting the largest score keeps each exponential at or below 1, so none
                // overflows, and the common factor cancels in o / sum. The top entry contributes
                // 1, so sum cannot be zero for finite scores.
                const double top = *std::max_element(scores.begin(), scores.end());
                double sum = 0;
                // The scores become unnormalized exponentials here; the division by sum waits
                // until the weighted values are added up.
                for (double& s : scores) sum += (s = std::exp(s - top));
                for (int64_t e = 0; e < dk; ++e) {
                    double o = 0;
                    for (int64_t j = 0; j < T; ++j)
                        o += scores[static_cast<size_t>(j)] * v[static_cast<size_t>(j * D + hd * dk + e)];
                    context[static_cast<size_t>(i * D + hd * dk + e)] = o / sum;
                }
            }
        h = apply(a + "linear_out", context, T);
        for (size_t i = 0; i < x.size(); ++i) x[i] += h[i];

        h = x;
        layerNorm(h, T, D, floats(p + "norm_conv.weight").v, floats(p + "norm_conv.bias").v);
        const std::string cv = p + "conv.";
        const std::vector<double> wide = apply(cv + "pointwise_conv1", h, T);
        // The first convolution yields 2 · D channels per frame: the first D are values, and the
        // last D, through a sigmoid, are their gates.
        std::vector<double> gated(static_cast<size_t>(T * D));
        for (int64_t t = 0; t < T; ++t)
            for (int64_t ch = 0; ch < D; ++ch)
                gated[static_cast<size_t>(t * D + ch)] =
                    wide[static_cast<size_t>(t * 2 * D + ch)] * sigmoid(wide[static_cast<size_t>(t * 2 * D + D + ch)]);
        const Matrix dw = floats(cv + "depthwise_conv.weight");
        const Matrix dwBias = has(cv + "depthwise_conv.bias") ? floats(cv + "depthwise_conv.bias") : Matrix{};
        // Normalization uses the stored running statistics, so a frame's result does not depend on
        // the statistics of this input.
        const Matrix bnW = floats(cv + "batch_norm.weight"), bnB = floats(cv + "batch_norm.bias"),
                     bnMean = floats(cv + "batch_norm.running_mean"), bnVar = floats(cv + "batch_norm.running_var");
        std::vector<double> conv(static_cast<size_t>(T * D));
        for (int64_t t = 0; t < T; ++t)
            for (int64_t ch = 0; ch < D; ++ch) {
                double s = dwBias.v.empty() ? 0.0 : dwBias.v[static_cast<size_t>(ch)];
                for (int64_t tap = 0; tap < K; ++tap) {
                    // The kernel is centred and reads frames on both sides: K = 9 covers t − 4 to
                    // t + 4. Taps beyond either end count as zero.
                    const int64_t at = t + tap - (K - 1) / 2;
                    if (at >= 0 && at < T) s += dw.v[static_cast<size_t>(ch * K + tap)] * gated[static_cast<size_t>(at * D + ch)];
                }
                const size_t i = static_cast<size_t>(ch);
                s = (s - bnMean.v[i]) / std::sqrt(bnVar.v[i] + 1e-5) * bnW.v[i] + bnB.v[i];
                conv[static_cast<size_t>(t * D + ch)] = silu(s);
            }
        h = apply(cv + "pointwise_conv2", conv, T);
        for (size_t i = 0; i < x.size(); ++i) x[i] += h[i];

        residualFeedForward(p, "feed_forward2");
        // Unlike the norms before the branches, this one overwrites x itself, so the next layer,
        // or the caller after the last one, receives normalized frames.
        layerNorm(x, T, D, floats(p + "norm_out.weight").v, floats(p + "norm_out.bias").v);
    }
    *frames = T;
    return x;
}

std::vector<TdtToken> ParakeetReference::decode(const std::vector<double>& encoded, int64_t T, int maxTokens) const {
    const ParakeetConfig& c = config_;
    // The token scores include the blank, hence vocabSize + 1; the joint output continues after
    // them with one score per duration.
    const int64_t P = c.predHidden, J = c.jointHidden, tokens = c.vocabSize + 1, blank = c.blankId();
    const Matrix embed = linear("decoder.prediction.embed");
    std::vector<Matrix> wx, wh, bias;
    for (int l = 0; l < c.predLayers; ++l) {
        const std::string p = "decoder.prediction.dec_rnn.lstm." + std::to_string(l) + ".";
        wx.push_back(floats(p + "Wx"));
        wh.push_back(floats(p + "Wh"));
        bias.push_back(floats(p + "bias"));
    }
    // The encoder side of the joint does not depend on the tokens, so it is projected once for all
    // frames.
    const std::vector<double> f = apply("joint.enc", encoded, T);
    std::vector<std::vector<double>> h(static_cast<size_t>(c.predLayers), std::vector<double>(static_cast<size_t>(P))),
        cell = h;
    std::vector<double> g;
    // The prediction network fed a token (the start symbol: a zero embedding), its top
    // output projected for the joint.
    auto predict = [&](int64_t token) {
        // A negative token leaves x at zero, which is how the start symbol is fed.
        std::vector<double> x(static_cast<size_t>(P), 0.0);
        if (token >= 0)
            for (int64_t k = 0; k < P; ++k) x[static_cast<size_t>(k)] = embed.at(token, k);
        for (size_t l = 0; l < wx.size(); ++l) {
            std::vector<double> gates(static_cast<size_t>(4 * P));
            // All 4 · P sums read the previous h[l], so they must be complete before the loop
            // below overwrites it.
            for (int64_t r = 0; r < 4 * P; ++r) {
                double s = bias[l].v[static_cast<size_t>(r)];
                for (int64_t k = 0; k < P; ++k)
                    s += wx[l].at(r, k) * x[static_cast<size_t>(k)] + wh[l].at(r, k) * h[l][static_cast<size_t>(k)];
                gates[static_cast<size_t>(r)] = s;
            }
            for (int64_t k = 0; k < P; ++k) {
                const size_t i = static_cast<size_t>(k);
                // The gates lie in blocks of P in the order input, forget, candidate, output; the
                // stored Wx, Wh and bias rows must follow it.
                const double in = sigmoid(gates[i]), forget = sigmoid(gates[i + P]), cand = std::tanh(gates[i + 2 * P]),
                             out = sigmoid(gates[i + 3 * P]);
                // The cell is updated first because the new output is computed from the new cell
                // value.
                cell[l][i] = forget * cell[l][i] + in * cand;
                h[l][i] = out * std::tanh(cell[l][i]);
            }
            x = h[l];
        }
        g = apply("joint.pred", x, 1);
    };
    // The start symbol must run first, since the loop reads g before any token has been emitted.
    predict(-1);
    std::vector<TdtToken> out;
    int64_t t = 0;
    int symbols = 0;
    while (t < T && static_cast<int>(out.size()) < maxTokens) {
        std::vector<double> z(static_cast<size_t>(J));
        for (int64_t j = 0; j < J; ++j) {
            const double v = f[static_cast<size_t>(t * J + j)] + g[static_cast<size_t>(j)];
            // Any activation name other than relu or tanh falls through to the sigmoid.
            z[static_cast<size_t>(j)] = c.jointActivation == "relu"   ? std::max(v, 0.0)
                                        : c.jointActivation == "tanh" ? std::tanh(v)
                                                                      : sigmoid(v);
        }
        const std::vector<double> logits = apply("joint.joint_net.2", z, 1);
        const int64_t token = std::max_element(logits.begin(), logits.begin() + tokens) - logits.begin();
        // The two argmaxes are independent, and the duration index counts from the end of the
        // token scores. On a tie the lowest index wins.
        const int64_t durationIndex = std::max_element(logits.begin() + tokens, logits.end()) - (logits.begin() + tokens);
        int duration = c.durations[static_cast<size_t>(durationIndex)];
        if (token != blank) {
            // The token records the frame it was emitted at and the predicted duration, before any
            // forced step below. Only a non-blank token advances the prediction network; a blank
            // leaves g and the recurrent state as they were.
            out.push_back({token, t, duration});
            predict(token);
            ++symbols;
        } else if (duration == 0) {
            // A blank of duration 0 would leave both t and g unchanged, and the same scores would
            // repeat forever.
            duration = 1;
        }
        // Tokens of duration 0 stay on the same frame, so their number is capped: with maxSymbols
        // 10, the tenth one in a row forces a step of one frame.
        if (duration == 0 && symbols >= c.maxSymbols) duration = 1;
        if (duration > 0) {
            // A duration may skip frames or pass the end: at t = 7 with T = 10, a duration of 4
            // gives 11 and ends the loop.
            t += duration;
            symbols = 0;
        }
    }
    return out;
}

}  // namespace vocalet::runtime
