/*
 * Corrects text by having a tagger label its words with edits, applying those edits and judging
 * the outcome against the original. The public calls pass their work to one serial queue, which is
 * what protects the model, tokenizer and tag list, as there is no lock. Loading fills these fields
 * from a folder, and install sets them directly. A correction goes from correctOnQueue, which
 * splits long text and catches failures, to correctChunk, which runs the tagger up to
 * maxIterations times and feeds each accepted result into the next round.
 */
#include "refine/grammar_corrector.h"
#include "base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/file_util.h"
#include "base/log.h"
#include "base/unicode.h"
#include "runtime/npz_reader.h"
#include "runtime/ops.h"
#include "runtime/safetensors.h"

namespace vocalet {

namespace fs = std::filesystem;
using runtime::Tensor;

namespace {

constexpr std::string_view kPrefix = "GrammarCorrector";

void log(std::string_view message) { logLine(kPrefix, message); }

// Names the first ten keys at most, which keeps the log line short when a whole file does not
// match.
std::string joinKeys(const std::vector<std::string>& keys) {
    std::string out;
    for (size_t i = 0; i < keys.size() && i < 10; ++i) {
        if (i) out += ", ";
        out += keys[i];
    }
    return out;
}

std::string joinWords(const std::vector<std::string>& words) {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i) out += ' ';
        out += words[i];
    }
    return out;
}

// tag_vocab.json: an object of tag strings to integer label indices.
std::map<std::string, int64_t> readTagVocab(const fs::path& file) {
    auto text = readFile(file);
    if (!text) throw Error("The file " + file.string() + " could not be read.");
    nlohmann::json doc = parseJson(*text);  // throws on malformed JSON
    if (!doc.is_object()) throw Error("The file " + file.string() + " does not hold an object of tags.");
    std::map<std::string, int64_t> tags;
    for (const auto& [tag, index] : doc.items()) {
        // A fractional number is refused too, because the index is used as a position in the tag
        // list.
        if (!index.is_number_integer())
            throw Error("The file " + file.string() + " gives the tag " + tag + " no integer index.");
        tags[tag] = index.get<int64_t>();
    }
    return tags;
}

// Counts graphemes rather than bytes, so the cut never splits a character. Up to 80 pass whole;
// from 81 on, 77 are kept and three dots bring the length back to 80.
std::string preview(const std::string& input, const std::string& output) {
    std::string text = input + " \u2192 " + output;
    auto chars = graphemes(text);
    if (chars.size() < 81) return text;
    std::string cut;
    for (size_t i = 0; i < 77; ++i) cut += chars[i];
    return cut + "...";
}

}  // namespace

GrammarCorrector::GrammarCorrectorError::GrammarCorrectorError(const fs::path& folder)
    : Error("No weights file found in " + folder.string() + " (expected weights.safetensors or weights.npz)") {}

GrammarCorrector::GrammarCorrector(GECToRDimensions dims) : dims_(dims), queue_("GrammarCorrector") {}

// Runs work on the queue and hands its result, or its exception, back to the calling thread. The
// result sits in an optional, so work must return a value; callers with nothing to say return
// true.
template <class F>
auto GrammarCorrector::onQueue(F&& work) {
    using R = decltype(work());
    // Work already on the queue runs in place, since waiting for the queue from inside it would
    // never end.
    if (queue_.isCurrent()) return work();
    std::optional<R> result;
    std::exception_ptr error;
    queue_.sync([&] {
        try {
            result.emplace(work());
        } catch (...) {
            // The exception is carried across and rethrown by the waiting caller, so it does not
            // escape into the queue's own thread.
            error = std::current_exception();
        }
    });
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

void GrammarCorrector::loadModel(const fs::path& folder) {
    onQueue([&] {
        loadOnQueue(folder);
        return true;
    });
}

std::future<void> GrammarCorrector::loadModelAsync(fs::path folder) {
    // A promise can only be moved; holding it through a shared_ptr keeps the lambda copyable. The
    // exception path matters as well, because the future would otherwise not report why loading
    // failed.
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    queue_.async([this, promise, folder = std::move(folder)] {
        try {
            loadOnQueue(folder);
            promise->set_value();
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    return future;
}

std::string GrammarCorrector::correct(const std::string& text, TranscriptionContext context) {
    return onQueue([&] { return correctOnQueue(text, context); });
}

std::future<std::string> GrammarCorrector::correctAsync(std::string text, TranscriptionContext context) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    // Needs no exception path like that of loadModelAsync: correctOnQueue catches what a
    // correction throws and returns the text.
    queue_.async([this, promise, text = std::move(text), context] { promise->set_value(correctOnQueue(text, context)); });
    return future;
}

void GrammarCorrector::perform(std::function<void()> work) { queue_.async(std::move(work)); }

bool GrammarCorrector::isLoaded() {
    return onQueue([&] { return isLoaded_; });
}

GrammarCorrector::State GrammarCorrector::state() {
    // Taken in a single queue task, so the fields belong together and no load or install can fall
    // between them.
    return onQueue([&] {
        return State{model_ != nullptr, tokenizer_.has_value(), tagVocab_, keepTagIdx_, delTagIdx_, isLoaded_};
    });
}

void GrammarCorrector::install(WordPieceTokenizer tokenizer, std::vector<std::string> tagVocab,
                               std::shared_ptr<const GrammarTagger> tagger, int64_t keepTagIdx, int64_t delTagIdx) {
    onQueue([&] {
        tokenizer_.emplace(std::move(tokenizer));
        tagVocab_ = std::move(tagVocab);
        keepTagIdx_ = keepTagIdx;
        delTagIdx_ = delTagIdx;
        model_ = std::move(tagger);
        // Installing a null tagger counts as not loaded, and corrections then return their text
        // unchanged.
        isLoaded_ = model_ != nullptr;
        return true;
    });
}

void GrammarCorrector::loadOnQueue(const fs::path& folder) {
    log("loading from " + folder.string());

    auto tags = readTagVocab(folder / "tag_vocab.json");
    const int64_t count = static_cast<int64_t>(tags.size());
    // Turns the map into a list indexed by label. Gaps stay "<OOV>" and indices outside the list
    // are dropped: three tags at 0, 1 and 7 give two names and one "<OOV>" at 2.
    std::vector<std::string> vocab(static_cast<size_t>(count), "<OOV>");
    for (const auto& [tag, index] : tags)
        if (index >= 0 && index < count) vocab[static_cast<size_t>(index)] = tag;
    tagVocab_ = std::move(vocab);
    auto keep = tags.find("$KEEP");
    auto del = tags.find("$DELETE");
    // A vocabulary without these tags falls back to the indices 1 and 2, the same defaults the
    // fields start with.
    keepTagIdx_ = keep == tags.end() ? 1 : keep->second;
    delTagIdx_ = del == tags.end() ? 2 : del->second;
    log(fmt::format("loaded {} tags", count));

    tokenizer_.emplace(folder / "vocab.txt");
    log("loaded tokenizer vocabulary");

    // The label head is one smaller than the tag list: 10 tags give 9 labels, so index 9 is never
    // predicted. Lists of fewer than three tags give a single label.
    const int64_t numLabels = count < 3 ? 1 : count - 1;
    auto model = std::make_shared<GECToRModel>(dims_, numLabels);
    log("built model architecture");
    // Every id the tokenizer can put out must name a row of the embeddings.
    const int32_t largest = tokenizer_->largestEmittedId();
    if (largest >= dims_.vocabSize)
        throw Error(fmt::format("vocab.txt can give the token id {}, but the model has {} token embeddings", largest,
                                dims_.vocabSize));

    fs::path weights;
    // With an error code, exists reports a failed lookup as false instead of throwing, so an
    // unreadable path ends in the weights error below.
    std::error_code ec;
    if (fs::exists(folder / "weights.safetensors", ec)) {
        weights = folder / "weights.safetensors";
    } else if (fs::exists(folder / "weights.npz", ec)) {
        weights = folder / "weights.npz";
    } else {
        throw GrammarCorrectorError(folder);
    }

    std::map<std::string, Tensor> arrays;
    if (weights.extension() == ".safetensors") {
        auto file = runtime::SafetensorsFile::open(weights);
        for (const auto& info : file.tensors()) {
            arrays.emplace(info.name, file.toTensor(info));
            file.release(info);
        }
    } else {
        auto file = runtime::NpzFile::open(weights);
        for (const auto& name : file.names()) arrays.emplace(name, file.toTensor(name));
    }
    log(fmt::format("loaded {} weight arrays", arrays.size()));

    std::vector<std::string> modelOnly, fileOnly;
    std::set<std::string> modelKeys;
    size_t matched = 0;
    // Compares names and shapes before installing. A key missing from the file is only logged,
    // since install gives it a starting value, while a wrong shape stops the load.
    for (const auto& [key, shape] : model->parameterShapes()) {
        modelKeys.insert(key);
        auto it = arrays.find(key);
        if (it == arrays.end()) {
            modelOnly.push_back(key);
            continue;
        }
        ++matched;
        if (it->second.shape() != shape)
            throw Error("weight shape mismatch: " + key + " " + runtime::shapeText(it->second.shape()) + ", expected " +
                        runtime::shapeText(shape));
    }
    for (const auto& [key, array] : arrays)
        if (!modelKeys.count(key)) fileOnly.push_back(key);
    // Only this list needs sorting: it follows module order, while fileOnly comes from a map and
    // is already in order.
    std::sort(modelOnly.begin(), modelOnly.end());
    log(fmt::format("weight alignment \u2014 {} matched, {} model-only, {} file-only", matched, modelOnly.size(),
                    fileOnly.size()));
    if (!modelOnly.empty()) log("MISSING from file: " + joinKeys(modelOnly));
    if (!fileOnly.empty()) log("UNUSED from file: " + joinKeys(fileOnly));

    model->install(std::move(arrays));
    // The model is published only after install has returned, so a throw on the way never leaves a
    // half-filled tagger in model_.
    model_ = std::move(model);
    isLoaded_ = true;
    log("model ready");
}

std::string GrammarCorrector::correctOnQueue(const std::string& text, TranscriptionContext context) {
    try {
        // Before a successful load, and for empty text, the input comes back as it is.
        if (!isLoaded_ || !model_ || !tokenizer_ || !tagVocab_ || text.empty()) return text;
        const float keepBias = context == TranscriptionContext::chat ? chatKeepConfidence : keepConfidence;
        // Text of up to 40 words goes to the tagger whole, even if it holds several sentences.
        // Longer text is split, and its chunks are corrected separately and joined with single
        // spaces.
        if (splitWordsAtSpaces(text).size() <= kChunkWords) return correctChunk(text, keepBias);
        std::vector<std::string> results;
        for (const auto& chunk : splitForCorrection(text)) results.push_back(correctChunk(chunk, keepBias));
        return joinWords(results);
    } catch (const std::exception& e) {
        log(std::string("correction failed, text kept \u2014 ") + e.what());
    } catch (...) {
        log("correction failed, text kept");
    }
    return text;
}

// Corrects one chunk in rounds. Every limit is measured against the original chunk, not the
// previous round, so small changes cannot add up past it. A rejection in any round returns the
// original and drops the edits of earlier rounds too.
std::string GrammarCorrector::correctChunk(const std::string& chunk, float keepBias) {
    const std::vector<std::string> inputWords = splitWordsAtSpaces(chunk);
    const size_t n = inputWords.size();
    // The test for zero words also protects the division by n further down.
    if (n == 0 || maxIterations == 0) return chunk;
    // Sixty percent of the words, rounded down: 10 words need at least 6 left, 7 words need 4.
    const size_t wordFloor = (6 * n) / 10;
    const size_t inputLength = graphemeCount(chunk);
    const int64_t numLabels = model_->numLabels();
    const auto& tagVocab = *tagVocab_;

    std::string current = chunk;
    for (int i = 0; i < maxIterations; ++i) {
        const std::vector<std::string> words = splitWordsAtSpaces(current);
        if (words.empty()) return current;

        WordPieceTokenizer::Encoding enc = tokenizer_->encode(words);
        // Cutting the ids leaves wordStarts untouched, so it may still point past the end; the
        // count m below deals with that.
        if (enc.ids.size() > kMaxTokens) enc.ids.resize(kMaxTokens);
        const size_t L = enc.ids.size();
        std::vector<int32_t> mask(L, 1);
        GrammarTagger::Output out = model_->run(enc.ids, mask);
        // The loops below index the logits by plain offsets, so blocks of another size would be
        // read out of bounds.
        if (out.detectionLogits.size() != L * 2 || out.labelLogits.size() != L * static_cast<size_t>(numLabels))
            throw Error("the tagger's outputs do not match its input");

        // m counts the leading words whose first token survived the cut. With starts 1, 3, 511 and
        // 514 and L = 512, m is 3, and the fourth word gets no label.
        size_t m = 0;
        while (m < enc.wordStarts.size() && enc.wordStarts[m] < L) ++m;
        if (m == 0) return current;

        std::vector<float> bias(static_cast<size_t>(numLabels), 0.0f);
        // The bias is added to the raw logits before the argmax: a positive one favours keeping a
        // word, and the negative one for deletion makes the tagger need stronger evidence. The
        // range checks matter because the indices come from the vocabulary file.
        if (keepTagIdx_ >= 0 && keepTagIdx_ < numLabels) bias[static_cast<size_t>(keepTagIdx_)] = keepBias;
        if (delTagIdx_ >= 0 && delTagIdx_ < numLabels) bias[static_cast<size_t>(delTagIdx_)] = delConfidence;

        float maxError = 0.0f;
        std::vector<int64_t> labels(m);
        std::vector<float> row(static_cast<size_t>(numLabels));
        for (size_t w = 0; w < m; ++w) {
            // A word is judged by its first token alone; its other pieces are not read.
            const size_t t = enc.wordStarts[w];
            float d[2] = {out.detectionLogits[t * 2], out.detectionLogits[t * 2 + 1]};
            runtime::softmaxRow(d, 2);
            maxError = std::max(maxError, d[1]);
            const float* logits = out.labelLogits.data() + t * static_cast<size_t>(numLabels);
            for (int64_t c = 0; c < numLabels; ++c) row[static_cast<size_t>(c)] = logits[c] + bias[static_cast<size_t>(c)];
            labels[w] = runtime::argmax(row);
        }
        // One suspicious word is enough to go on. Otherwise the current text is returned, which
        // from the second round on includes the edits accepted before.
        if (maxError < minErrorProbability) {
            log(fmt::format("iteration {} \u2014 no errors detected (max p={:.3f})", i, maxError));
            return current;
        }

        std::vector<std::string> output;
        bool anyChange = false;
        size_t tailStart = m;
        for (size_t j = 0; j < words.size() && j < m;) {
            const int64_t label = labels[j];
            // A label without a name in the tag list is treated as $KEEP, so it changes nothing.
            const std::string tag =
                label >= 0 && static_cast<size_t>(label) < tagVocab.size() ? tagVocab[static_cast<size_t>(label)] : "$KEEP";
            std::optional<std::string> next;
            if (j + 1 < words.size()) next = words[j + 1];
            TagApplication app = applyTag(tag, words[j], next);
            output.insert(output.end(), app.words.begin(), app.words.end());
            anyChange = anyChange || app.changed;
            if (app.consumedNext) {
                // The last labelled word may merge with a word beyond m, which must not be
                // appended again. With m = 3 and a merge at j = 2, word 3 is used up and the tail
                // starts at 4.
                if (j + 1 >= m) tailStart = j + 2;
                j += 2;
            } else {
                j += 1;
            }
        }
        // Words that had no label are carried over unchanged, so cutting the tokens never cuts the
        // text.
        for (size_t j = tailStart; j < words.size(); ++j) output.push_back(words[j]);

        const std::string newText = trimmed(tidyPunctuationSpacing(joinWords(output)));
        // The third is an integer division: a chunk of 50 graphemes needs at least 16 left.
        if (newText.empty() || graphemeCount(newText) < inputLength / 3) {
            log(fmt::format("iteration {} \u2014 rejected (output too short)", i));
            return chunk;
        }
        const std::vector<std::string> newWords = splitWordsAtSpaces(newText);
        const size_t k = newWords.size();
        if (k < wordFloor) {
            log(fmt::format("iteration {} \u2014 rejected (too many deletions: {} \u2192 {} words)", i, n, k));
            return chunk;
        }
        // Adds the difference in length to the words that differ position by position, so an early
        // deletion also counts the words it shifts. "a b c d" to "b c d" counts 1 + 3 = 4, while
        // dropping the last word counts 1.
        size_t changes = n > k ? n - k : k - n;
        for (size_t p = 0; p < std::min(n, k); ++p)
            if (inputWords[p] != newWords[p]) ++changes;
        const double ratio = static_cast<double>(changes) / static_cast<double>(n);
        log(fmt::format("iteration {} \u2014 {}/{} words changed ({:.0f}%)", i, changes, n, ratio * 100.0));
        // Exactly half still passes: 2 changes in 4 words are accepted, 3 are not.
        if (ratio > 0.5) {
            log(fmt::format("iteration {} \u2014 rejected (too many changes)", i));
            return chunk;
        }
        // Without an edit another round would see nearly the same words, so the loop ends. newText
        // is returned rather than current, which keeps the tidied spacing.
        if (!anyChange) {
            log(fmt::format("iteration {} \u2014 no changes applied", i));
            return newText;
        }
        log(fmt::format("iteration {} \u2014 {}", i, preview(chunk, newText)));
        current = newText;
    }
    return current;
}

}  // namespace vocalet
