/*
 * Builds a complete grammar model folder from options alone: a tag list, a vocabulary and one
 * generated array per parameter the model declares. The tag and vocabulary lists are made first,
 * because their positions become the label indices and token ids that the hand-set weights refer
 * to. Each array is then described by a function from element index to float, random or hand-set,
 * and those functions are evaluated only when the weights file is written. Options are checked
 * before the folder is touched, so a rejected combination leaves existing files as they were.
 */
#include "refine/gector_folder_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "base/error.h"
#include "base/file_util.h"
#include "refine/grammar_corrector.h"
#include "runtime/compute_pool.h"
#include "runtime/safetensors.h"

namespace vocalet {

namespace fs = std::filesystem;
using runtime::DType;
using runtime::Shape;

namespace {

// Counts the closing "<PAD>", so a base-size model has 5001 label outputs.
constexpr size_t kBaseTagCount = 5002;

// A tag's position here is its label index, so inserting or reordering entries changes the meaning
// of label_proj rows. "$KEEP" has to stay in the list because the hand-set path looks it up
// unconditionally.
const std::vector<std::string>& fixedTags() {
    static const std::vector<std::string> tags{
        "<OOV>", "$KEEP", "$DELETE", "$TRANSFORM_CASE_CAPITAL", "$TRANSFORM_CASE_LOWER", "$TRANSFORM_VERB_VB_VBZ",
        "$TRANSFORM_VERB_VB_VBG", "$TRANSFORM_VERB_VB_VBD", "$TRANSFORM_VERB_VB_VBN", "$TRANSFORM_VERB_VBZ_VB",
        "$TRANSFORM_VERB_VBG_VB", "$TRANSFORM_VERB_VBD_VB", "$TRANSFORM_VERB_VBN_VB", "$TRANSFORM_AGREEMENT_PLURAL",
        "$TRANSFORM_AGREEMENT_SINGULAR", "$MERGE_SPACE", "$MERGE_HYPHEN", "$APPEND_,", "$APPEND_.", "$APPEND_the",
        "$APPEND_a", "$REPLACE_the", "$REPLACE_a", "$REPLACE_an"};
    return tags;
}

const std::vector<std::string>& commonWords() {
    static const std::vector<std::string> words{
        "the", "a", "an", "and", "or", "but", "to", "of", "in", "on", "at", "for", "with", "from", "by",
        "is", "are", "was", "were", "be", "been", "am", "have", "has", "had", "do", "does", "did", "not",
        "I", "you", "he", "she", "it", "we", "they", "me", "him", "her", "us", "them", "my", "your", "his",
        "our", "their", "this", "that", "there", "here", "what", "when", "where", "why", "how", "who",
        "go", "goes", "went", "going", "come", "comes", "came", "run", "runs", "running", "stop", "stops",
        "stopped", "play", "plays", "played", "make", "makes", "made", "see", "sees", "saw", "want", "wants",
        "like", "likes", "get", "gets", "got", "say", "says", "said", "can", "will", "would", "should",
        "school", "home", "work", "time", "day", "week", "dog", "cat", "car", "book", "friend", "people",
        "very", "much", "many", "more", "some", "all", "one", "two", "new", "good", "today", "yesterday",
        "The", "She", "He", "It", "We", "They", "This", "There"};
    return words;
}

// Position is the token id: "[PAD]" is 0, the unused entries take 1 to 99, and "[UNK]", "[CLS]",
// "[SEP]" and "[MASK]" land on 100 to 103. Entries are not deduplicated, so "a" appears as a
// letter (115) and again as a common word (205), and "##s" appears twice as well.
std::vector<std::string> baseVocabulary() {
    std::vector<std::string> v{"[PAD]"};
    for (int i = 1; i <= 99; ++i) v.push_back(fmt::format("[unused{}]", i));
    for (const char* s : {"[UNK]", "[CLS]", "[SEP]", "[MASK]"}) v.emplace_back(s);
    for (const char* s : {".", ",", "!", "?", ";", ":", "'", "\"", "-", "(", ")"}) v.emplace_back(s);
    for (char c = 'a'; c <= 'z'; ++c) v.emplace_back(1, c);
    for (char c = 'A'; c <= 'Z'; ++c) v.emplace_back(1, c);
    for (char c = 'a'; c <= 'z'; ++c) v.push_back(std::string("##") + c);
    for (const char* s : {"##s", "##es", "##ed", "##ing", "##ly", "##er", "##,", "##.", "##!", "##?", "##'"})
        v.emplace_back(s);
    for (const auto& w : commonWords()) v.push_back(w);
    return v;
}

// splitmix64: a counter-based stream, so every value depends only on seed, key and index.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Chains the mixer over the bytes, so the order of characters counts and each parameter name gets
// its own stream from the same seed.
uint64_t keyHash(uint64_t seed, const std::string& key) {
    uint64_t h = mix(seed);
    for (unsigned char c : key) h = mix(h ^ c);
    return h;
}

// A whole number in [-range, range].
int64_t randomStep(uint64_t stream, size_t index, int64_t range) {
    // The index is mixed before it is combined with the stream, and no state is carried between
    // calls. Elements can therefore be computed in any order or on any thread with the same
    // result. For range 16 the remainder runs from 0 to 32, which the subtraction shifts to -16 to
    // 16.
    uint64_t r = mix(stream ^ mix(index));
    return static_cast<int64_t>(r % static_cast<uint64_t>(2 * range + 1)) - range;
}

// Random values lie on a grid of at most 8 significant bits, so F32, F16 and BF16
// files hold exactly the same numbers.
std::function<float(size_t)> randomValues(const std::string& key, uint64_t seed) {
    // The key's suffix picks the spread: normalisation weights stay within 0.875 to 1.125,
    // normalisation biases within ±0.125, embeddings within ±127/256 and the rest within ±127/512.
    const uint64_t stream = keyHash(seed, key);
    const bool norm = key.ends_with("LayerNorm.weight") || key.ends_with("ln1.weight") || key.ends_with("ln2.weight");
    const bool normBias = key.ends_with("LayerNorm.bias") || key.ends_with("ln1.bias") || key.ends_with("ln2.bias");
    const bool embedding = key.ends_with("_embeddings.weight");
    if (norm) return [stream](size_t i) { return 1.0f + static_cast<float>(randomStep(stream, i, 16)) / 128.0f; };
    if (normBias) return [stream](size_t i) { return static_cast<float>(randomStep(stream, i, 64)) / 512.0f; };
    if (embedding) return [stream](size_t i) { return static_cast<float>(randomStep(stream, i, 127)) / 256.0f; };
    return [stream](size_t i) { return static_cast<float>(randomStep(stream, i, 127)) / 512.0f; };
}

// Plan for the hand-set weights. Each distinct tag owns one slot, a pair of hidden dimensions (2s
// and 2s+1) that carries the tag from the token embedding to the two heads.
struct HandSet {
    int64_t hidden = 0;
    std::map<int32_t, size_t> slotOfToken;     // token id → slot (0 is "$KEEP")
    std::vector<int64_t> labelOfSlot;          // slot → label index
    double errorLogit = 0, cleanLogit = 0;
};

// Inverse of the sigmoid; p must lie strictly between 0 and 1. Softmax over the pair (0, logit(p))
// gives the second entry probability p, which is why the detection head can leave output 0 at
// zero.
double logit(double p) { return std::log(p / (1.0 - p)); }

// The returned function for the word embeddings keeps a reference to h, so h must outlive it. The
// head weights are built up front and owned by their functions.
std::function<float(size_t)> handSetValues(const std::string& key, const Shape& shape, const HandSet& h) {
    const int64_t H = h.hidden;
    // After the embedding normalisation, slot s reads +c at 2s and −c at 2s+1.
    const double c = std::sqrt(static_cast<double>(H) / 2.0);
    // Logit of the chosen label, against 0 for the others. With H = 128, c is 8 and each weight is
    // ±10/16 = ±0.625, so the slot's two dimensions add 5 each.
    const double gain = 10.0;
    const bool norm = key.ends_with("LayerNorm.weight") || key.ends_with("ln1.weight") || key.ends_with("ln2.weight");
    if (norm) return [](size_t) { return 1.0f; };
    if (key == "bert.embeddings.word_embeddings.weight") {
        return [&h, H](size_t i) {
            int32_t token = static_cast<int32_t>(i / static_cast<size_t>(H));
            int64_t dim = static_cast<int64_t>(i % static_cast<size_t>(H));
            // Tokens without an entry, special tokens and word pieces included, fall back to slot
            // 0 and so read as "$KEEP". The row holds one +1 and one -1: its mean is 0 and its
            // variance 2/H, hence the factor c after normalisation.
            auto it = h.slotOfToken.find(token);
            int64_t slot = it == h.slotOfToken.end() ? 0 : static_cast<int64_t>(it->second);
            return dim == 2 * slot ? 1.0f : dim == 2 * slot + 1 ? -1.0f : 0.0f;
        };
    }
    if (key == "label_proj.weight") {
        std::vector<float> w(runtime::elementCount(shape), 0.0f);
        // Row label, columns 2s and 2s+1. The signs match the embedding's +c and -c, so both
        // products are positive, while tokens of other slots have zeros in these columns.
        for (size_t s = 0; s < h.labelOfSlot.size(); ++s) {
            int64_t label = h.labelOfSlot[s];
            w[static_cast<size_t>(label * H) + 2 * s] = static_cast<float>(gain / (2 * c));
            w[static_cast<size_t>(label * H) + 2 * s + 1] = static_cast<float>(-gain / (2 * c));
        }
        return [w = std::move(w)](size_t i) { return w[i]; };
    }
    if (key == "d_proj.weight") {
        std::vector<float> w(runtime::elementCount(shape), 0.0f);
        // The step from clean to error. The bias supplies cleanLogit to every token and a tagged
        // slot adds k on top, giving errorLogit. For 0.9 against 0.001 that is about -6.91 + 9.10
        // = 2.20.
        const double k = h.errorLogit - h.cleanLogit;
        // Starts at 1 because slot 0 is "$KEEP": its tokens get the bias alone and stay at the
        // clean probability. The offset H selects row 1, the error output.
        for (size_t s = 1; s < h.labelOfSlot.size(); ++s) {
            w[static_cast<size_t>(H) + 2 * s] = static_cast<float>(k / (2 * c));
            w[static_cast<size_t>(H) + 2 * s + 1] = static_cast<float>(-k / (2 * c));
        }
        return [w = std::move(w)](size_t i) { return w[i]; };
    }
    if (key == "d_proj.bias") {
        const float clean = static_cast<float>(h.cleanLogit);
        return [clean](size_t i) { return i == 1 ? clean : 0.0f; };
    }
    // Parameters not named above are zero, so only the token rows and the two heads carry
    // information.
    return [](size_t) { return 0.0f; };
}

// Fills out with count elements of the given type; out must hold count times the element size. The
// value function may be called from several threads at once, so it must not change shared state.
// Ranges write disjoint bytes and need no locking.
void storeValues(DType type, const std::function<float(size_t)>& value, size_t count, std::span<std::byte> out) {
    runtime::parallelFor(count, size_t{1} << 16, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            float v = value(i);
            if (type == DType::F32) {
                std::memcpy(out.data() + i * 4, &v, 4);
            } else {
                uint16_t bits = type == DType::F16 ? runtime::floatToF16(v) : runtime::floatToBf16(v);
                std::memcpy(out.data() + i * 2, &bits, 2);
            }
        }
    });
}

// Builds the preamble of a .npy member. Types other than F32 are described as "<f2", so BF16 has
// to be refused before this point, as writeGECToRFolder does.
std::string npyHeader(DType type, const Shape& shape) {
    std::string dims;
    for (size_t i = 0; i < shape.size(); ++i) dims += (i ? ", " : "") + std::to_string(shape[i]);
    // A one-element Python tuple needs the trailing comma: (128,) and not (128).
    if (shape.size() == 1) dims += ",";
    std::string dict = fmt::format("{{'descr': '{}', 'fortran_order': False, 'shape': ({}), }}",
                                   type == DType::F32 ? "<f4" : "<f2", dims);
    // Ten bytes of magic, version and length field, then the dictionary and its newline, padded so
    // the data starts at a multiple of 64. Shape (128,) gives a 59-byte dictionary: 70 in total,
    // 58 spaces added, 128 at the end.
    size_t total = 10 + dict.size() + 1;
    size_t padded = (total + 63) / 64 * 64;
    dict.append(padded - total, ' ');
    dict.push_back('\n');
    // The explicit length 8 keeps the zero byte of the version, at which a plain C string would
    // end.
    std::string header("\x93NUMPY\x01\x00", 8);
    uint16_t len = static_cast<uint16_t>(dict.size());
    header.push_back(static_cast<char>(len & 0xFF));
    header.push_back(static_cast<char>(len >> 8));
    return header + dict;
}

struct Array {
    std::string key;
    Shape shape;
    std::function<float(size_t)> value;
};

// Writes to a ".partial" sibling and renames it at the end, so a failed write does not replace an
// existing file at path. One array's bytes are held in memory at a time.
void writeNpz(const fs::path& path, DType type, const std::vector<Array>& arrays) {
    fs::path temp = path;
    temp += ".partial";
    std::unique_ptr<archive, int (*)(archive*)> ar(archive_write_new(), archive_write_free);
    archive_write_set_format_zip(ar.get());
    archive_write_zip_set_compression_store(ar.get());
    if (archive_write_open_filename(ar.get(), temp.c_str()) != ARCHIVE_OK)
        throw Error("Cannot write " + temp.string() + ": " + archive_error_string(ar.get()));
    for (const auto& a : arrays) {
        const size_t count = runtime::elementCount(a.shape);
        std::string header = npyHeader(type, a.shape);
        std::string bytes(count * runtime::dtypeSize(type), '\0');
        storeValues(type, a.value, count, std::as_writable_bytes(std::span<char>(bytes.data(), bytes.size())));
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), (a.key + ".npy").c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        // The size covers the .npy header as well as the data and must be set before the entry
        // header is written.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(header.size() + bytes.size()));
        bool ok = archive_write_header(ar.get(), entry.get()) == ARCHIVE_OK &&
                  archive_write_data(ar.get(), header.data(), header.size()) == static_cast<la_ssize_t>(header.size()) &&
                  archive_write_data(ar.get(), bytes.data(), bytes.size()) == static_cast<la_ssize_t>(bytes.size());
        if (!ok) {
            // Copied before the reset, because the message belongs to the archive object. The
            // reset also closes the file before it is removed.
            std::string why = archive_error_string(ar.get()) ? archive_error_string(ar.get()) : "write failed";
            ar.reset();
            fs::remove(temp);
            throw Error("Cannot write " + temp.string() + ": " + why);
        }
    }
    // Closing writes the zip's central directory, so the archive is complete only after this
    // succeeds.
    if (archive_write_close(ar.get()) != ARCHIVE_OK) {
        fs::remove(temp);
        throw Error("Cannot write " + temp.string());
    }
    ar.reset();
    fs::rename(temp, path);
}

}  // namespace

std::vector<std::string> gectorFolderTags(const GECToRFolderOptions& options) {
    std::vector<std::string> tags = fixedTags();
    std::set<std::string> seen(tags.begin(), tags.end());
    // Listed tags go in ahead of the fillers, so the base-size limit cannot squeeze them out. A
    // tag that is already present keeps its earlier index.
    for (const auto& [word, tag] : options.tags)
        if (seen.insert(tag).second) tags.push_back(tag);
    if (options.dims == GECToRDimensions::base()) {
        for (const auto& w : commonWords()) {
            // The +1 reserves the place of "<PAD>": filling stops at 5001 entries and the final
            // append makes 5002.
            for (const std::string& t : {"$APPEND_" + w, "$REPLACE_" + w})
                if (tags.size() + 1 < kBaseTagCount && seen.insert(t).second) tags.push_back(t);
        }
        for (size_t i = 0; tags.size() + 1 < kBaseTagCount; ++i) {
            std::string t = fmt::format("$REPLACE_w{}", i);
            if (seen.insert(t).second) tags.push_back(t);
        }
    }
    tags.emplace_back("<PAD>");
    return tags;
}

std::vector<std::string> gectorFolderVocabulary(const GECToRFolderOptions& options) {
    std::vector<std::string> vocab = baseVocabulary();
    std::set<std::string> seen(vocab.begin(), vocab.end());
    // Skips empty strings, strings containing a space and words already present, so existing ids
    // do not shift.
    auto addWord = [&](const std::string& w) {
        if (!w.empty() && w.find(' ') == std::string::npos && seen.insert(w).second) vocab.push_back(w);
    };
    for (const auto& [word, tag] : options.tags) {
        addWord(word);
        // What the tag makes of the word is a whole token too, so a second pass reads it as one piece.
        for (const auto& w : GrammarCorrector::applyTag(tag, word, std::nullopt).words) addWord(w);
    }
    return vocab;
}

void writeGECToRFolder(const fs::path& folder, const GECToRFolderOptions& options) {
    const GECToRDimensions& dims = options.dims;
    if (options.floatType != DType::F32 && options.floatType != DType::F16 && options.floatType != DType::BF16)
        throw Error("the float type must be f32, f16 or bf16");
    if (options.npz && options.floatType == DType::BF16) throw Error("npz files cannot hold bf16 arrays");
    if (options.errorProbability && !(*options.errorProbability > 0.0 && *options.errorProbability < 1.0))
        throw Error("the error probability must lie between 0 and 1");

    const std::vector<std::string> tags = gectorFolderTags(options);
    const std::vector<std::string> vocab = gectorFolderVocabulary(options);
    if (static_cast<int64_t>(vocab.size()) > dims.vocabSize)
        throw Error(fmt::format("{} vocabulary tokens do not fit {} embedding rows", vocab.size(), dims.vocabSize));
    // The last tag, "<PAD>", has no output of its own.
    const int64_t numLabels = tags.size() < 3 ? 1 : static_cast<int64_t>(tags.size()) - 1;

    HandSet hand;
    if (options.handSet()) {
        hand.hidden = dims.hiddenSize;
        std::map<std::string, int64_t> labelOf;
        for (size_t i = 0; i < tags.size(); ++i) labelOf.emplace(tags[i], static_cast<int64_t>(i));
        std::map<std::string, int32_t> idOf;
        // Assignment keeps the last id of a repeated token, so "a" resolves to 205 here; the tag
        // map above uses emplace and keeps the first index.
        for (size_t i = 0; i < vocab.size(); ++i) idOf[vocab[i]] = static_cast<int32_t>(i);
        std::map<std::string, size_t> slotOfTag{{"$KEEP", 0}};
        hand.labelOfSlot.push_back(labelOf.at("$KEEP"));
        for (const auto& [word, tag] : options.tags) {
            // The size is read before the insertion, so new tags get slots 1, 2, 3 and so on, in
            // step with labelOfSlot. Words sharing a tag share its slot, and a word listed with
            // "$KEEP" stays in slot 0.
            auto [it, added] = slotOfTag.emplace(tag, slotOfTag.size());
            if (added) {
                if (labelOf.at(tag) >= numLabels) throw Error("the tag " + tag + " has no label output");
                hand.labelOfSlot.push_back(labelOf.at(tag));
            }
            hand.slotOfToken[idOf.at(word)] = it->second;
        }
        // Two dimensions per slot, "$KEEP" included: three distinct tags make four slots and need
        // a hidden size of 8.
        if (static_cast<int64_t>(2 * hand.labelOfSlot.size()) > dims.hiddenSize)
            throw Error(fmt::format("{} distinct tags need a hidden size of at least {}", hand.labelOfSlot.size() - 1,
                                    2 * hand.labelOfSlot.size()));
        hand.errorLogit = logit(options.errorProbability.value_or(0.9));
        hand.cleanLogit = logit(0.001);
    }

    // Built only to learn the parameter names and shapes that the model expects for these sizes
    // and this label count.
    GECToRModel shapes(dims, numLabels);
    std::vector<Array> arrays;
    for (const auto& [key, shape] : shapes.parameterShapes())
        arrays.push_back({key, shape, options.handSet() ? handSetValues(key, shape, hand) : randomValues(key, options.seed)});

    if (!ensureDirectory(folder)) throw Error("Cannot create " + folder.string());
    nlohmann::json tagJson = nlohmann::json::object();
    for (size_t i = 0; i < tags.size(); ++i) tagJson[tags[i]] = i;
    writeFileAtomically(folder / "tag_vocab.json", tagJson.dump());
    std::string vocabText;
    for (const auto& t : vocab) vocabText += t + "\n";
    writeFileAtomically(folder / "vocab.txt", vocabText);

    std::error_code ec;
    if (options.npz) {
        // Removes the other format's file so the folder does not keep weights from an earlier run
        // beside the new ones. The error code is ignored because the file is usually absent.
        fs::remove(folder / "weights.safetensors", ec);
        writeNpz(folder / "weights.npz", options.floatType, arrays);
    } else {
        fs::remove(folder / "weights.npz", ec);
        runtime::SafetensorsWriter writer;
        writer.setMetadata("format", "pt");
        for (const auto& a : arrays) {
            const size_t count = runtime::elementCount(a.shape);
            // Copied so that the callback owns its function and does not refer to the loop
            // variable.
            auto value = a.value;
            DType type = options.floatType;
            writer.add(a.key, type, a.shape, [value, count, type](std::span<std::byte> out) { storeValues(type, value, count, out); });
        }
        writer.write(folder / "weights.safetensors");
    }
}

}  // namespace vocalet
