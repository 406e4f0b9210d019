// GrammarCorrector: loading a model folder (log lines, errors, shape and id checks),
// the passes and rejection rules on a scripted tagger, and the whole road on a small
// generated folder with hand-set tags.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "base/log.h"
#include "refine/gector_folder_writer.h"
#include "refine/grammar_corrector.h"
#include "runtime/safetensors.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;
using runtime::Tensor;
using testing::TempDir;

// On "go" this tag gives "goes", the edit that most tests below look for.
constexpr const char* kVerb = "$TRANSFORM_VERB_VB_VBZ";

// Each pair is a word and the tag the generated model should give it. The other options keep their
// defaults, so a caller can still change the container or the error probability afterwards.
GECToRFolderOptions handSet(std::vector<std::pair<std::string, std::string>> tags) {
    GECToRFolderOptions o;
    o.tags = std::move(tags);
    return o;
}

// ---- loading ----

void rewriteWeights(const fs::path& folder, const std::function<void(std::map<std::string, Tensor>&)>& edit) {
    std::map<std::string, Tensor> arrays;
    {
        // The inner scope ends the reader's life before the same path is written again below.
        auto file = runtime::SafetensorsFile::open(folder / "weights.safetensors");
        for (const auto& info : file.tensors()) arrays.emplace(info.name, file.toTensor(info));
    }
    // The edit sees the complete map and may erase, add or replace arrays; whatever is left in it
    // becomes the new file.
    edit(arrays);
    runtime::SafetensorsWriter writer;
    for (auto& [key, t] : arrays) writer.addFloats(key, t.shape(), std::vector<float>(t.values().begin(), t.values().end()));
    writer.write(folder / "weights.safetensors");
}

TEST(GrammarCorrectorLoadTest, LogsEachStepAndTheKeysThatDoNotMatch) {
    TempDir dir;
    writeGECToRFolder(dir.path(), {});
    rewriteWeights(dir.path(), [](auto& arrays) {
        // One array goes and one unknown array comes, so the file still counts 41, of which 40
        // match. Neither difference stops the load; both are only logged.
        arrays.erase("d_proj.bias");
        arrays.emplace("extra.weight", Tensor({2}));
    });
    GrammarCorrector corrector(GECToRDimensions::tiny());
    EXPECT_FALSE(corrector.isLoaded());
    LogCapture log;
    corrector.loadModel(dir.path());
    const std::string p = dir.path().string();
    // The whole list is compared, so the order of the steps and the absence of further lines are
    // part of the contract.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "GrammarCorrector: loading from " + p + "\n",
                               "GrammarCorrector: loaded 25 tags\n",
                               "GrammarCorrector: loaded tokenizer vocabulary\n",
                               "GrammarCorrector: built model architecture\n",
                               "GrammarCorrector: loaded 41 weight arrays\n",
                               "GrammarCorrector: weight alignment \u2014 40 matched, 1 model-only, 1 file-only\n",
                               "GrammarCorrector: MISSING from file: d_proj.bias\n",
                               "GrammarCorrector: UNUSED from file: extra.weight\n",
                               "GrammarCorrector: model ready\n",
                           }));
    auto s = corrector.state();
    EXPECT_TRUE(s.isLoaded);
    EXPECT_TRUE(s.hasModel);
    EXPECT_EQ(s.keepTagIdx, 1);
    EXPECT_EQ(s.delTagIdx, 2);
    ASSERT_TRUE(s.tagVocab);
    EXPECT_EQ(s.tagVocab->size(), 25u);
    // The tag list is one longer than the 24 label outputs: its last entry, <PAD>, has no logit of
    // its own.
    EXPECT_EQ(s.tagVocab->back(), "<PAD>");
}

TEST(GrammarCorrectorLoadTest, KeysBeyondTenAreCutAndTheListIsSorted) {
    TempDir dir;
    writeGECToRFolder(dir.path(), {});
    rewriteWeights(dir.path(), [](auto& arrays) {
        // erase returns the iterator after the removed entry, so the loop header must not advance
        // it as well. The prefix removes the 16 arrays of the second layer, which leaves 41 - 16 =
        // 25.
        for (auto it = arrays.begin(); it != arrays.end();)
            it = it->first.starts_with("bert.encoder.layers.1.") ? arrays.erase(it) : std::next(it);
    });
    GrammarCorrector corrector(GECToRDimensions::tiny());
    LogCapture log;
    corrector.loadModel(dir.path());
    EXPECT_TRUE(log.contains("weight alignment \u2014 25 matched, 16 model-only, 0 file-only"));
    // Ten of the 16 missing names are printed, in alphabetical order. The newline directly after
    // the tenth shows that nothing marks the cut; the full number stands only in the alignment
    // line.
    EXPECT_TRUE(log.contains(
        "MISSING from file: bert.encoder.layers.1.attention.key_proj.bias, "
        "bert.encoder.layers.1.attention.key_proj.weight, bert.encoder.layers.1.attention.out_proj.bias, "
        "bert.encoder.layers.1.attention.out_proj.weight, bert.encoder.layers.1.attention.query_proj.bias, "
        "bert.encoder.layers.1.attention.query_proj.weight, bert.encoder.layers.1.attention.value_proj.bias, "
        "bert.encoder.layers.1.attention.value_proj.weight, bert.encoder.layers.1.intermediate.bias, "
        "bert.encoder.layers.1.intermediate.weight\n"));
    EXPECT_FALSE(log.contains("UNUSED"));
}

// Turns the outcome of a load into one string. Catching std::exception lets errors from the JSON
// library count as well as the corrector's own.
std::string loadError(GrammarCorrector& corrector, const fs::path& folder) {
    try {
        corrector.loadModel(folder);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(GrammarCorrectorLoadTest, FailuresKeepWhatWasReadAndStayUnloaded) {
    TempDir dir;
    const fs::path folder = dir / "GECToR";
    writeGECToRFolder(folder, {});
    // Tags and vocabulary stay readable, so the load gets past both before it looks for weights.
    fs::remove(folder / "weights.safetensors");
    GrammarCorrector corrector(GECToRDimensions::tiny());
    EXPECT_EQ(loadError(corrector, folder),
              "No weights file found in " + folder.string() + " (expected weights.safetensors or weights.npz)");
    // After the failure the tokenizer and the tag list are kept, but isLoaded stays false, and
    // correct then returns its input as it came.
    auto s = corrector.state();
    EXPECT_FALSE(s.isLoaded);
    EXPECT_FALSE(s.hasModel);
    EXPECT_TRUE(s.hasTokenizer);
    ASSERT_TRUE(s.tagVocab);
    EXPECT_EQ(s.tagVocab->size(), 25u);
    EXPECT_EQ(corrector.correct("she go to school", TranscriptionContext::prose), "she go to school");

    // A second attempt on the same object fails in the same way. Callers can tell this case by its
    // kind and need not compare the message.
    try {
        corrector.loadModel(folder);
        ADD_FAILURE();
    } catch (const GrammarCorrector::GrammarCorrectorError& e) {
        EXPECT_EQ(e.kind(), GrammarCorrector::GrammarCorrectorError::Kind::weightsNotFound);
    }
}

TEST(GrammarCorrectorLoadTest, MalformedFilesFail) {
    struct Case {
        const char* name;
        const char* tagVocab;  // nullptr: no file
        const char* vocab;
    } cases[] = {
        {"no tag file", nullptr, "[CLS]\n"},
        {"truncated JSON", "{\"$KEEP\": 1", "[CLS]\n"},
        {"not an object", "[1, 2]", "[CLS]\n"},
        {"a string index", "{\"$KEEP\": \"1\"}", "[CLS]\n"},
        {"a fractional index", "{\"$KEEP\": 1.5}", "[CLS]\n"},
        {"no vocabulary", "{\"$KEEP\": 0}", nullptr},
        {"vocabulary not UTF-8", "{\"$KEEP\": 0}", "ok\n\xFF\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        writeGECToRFolder(dir.path(), {});
        // The generated files are removed first, so that a nullptr in the case really leaves no
        // file behind.
        fs::remove(dir / "tag_vocab.json");
        if (c.tagVocab) dir.write("tag_vocab.json", c.tagVocab);
        fs::remove(dir / "vocab.txt");
        if (c.vocab) dir.write("vocab.txt", c.vocab);
        GrammarCorrector corrector(GECToRDimensions::tiny());
        // Only the presence of an error is required here, not its wording; the case name tells
        // which row failed.
        EXPECT_NE(loadError(corrector, dir.path()), "(no error)") << c.name;
        EXPECT_FALSE(corrector.isLoaded()) << c.name;
    }
}

TEST(GrammarCorrectorLoadTest, WeightShapesMustMatchTheModel) {
    TempDir dir;
    writeGECToRFolder(dir.path(), {});
    // One tag more than the weights were made for: the label head expects 25 outputs.
    auto tags = gectorFolderTags({});
    tags.push_back("$APPEND_!");
    std::string json = "{";
    // Writes {"tag0":0,"tag1":1,...} with the list position as index and a comma before every
    // entry but the first. The names go in unescaped, so they must not contain quotes or
    // backslashes.
    for (size_t i = 0; i < tags.size(); ++i) json += (i ? ",\"" : "\"") + tags[i] + "\":" + std::to_string(i);
    dir.write("tag_vocab.json", json + "}");
    GrammarCorrector corrector(GECToRDimensions::tiny());
    EXPECT_EQ(loadError(corrector, dir.path()), "weight shape mismatch: label_proj.weight [24, 32], expected [25, 32]");
    auto s = corrector.state();
    EXPECT_FALSE(s.isLoaded);
    // The 25 tags of the file and the added <PAD> make 26. The list survives the failed load,
    // although the model does not become ready.
    EXPECT_EQ(s.tagVocab->size(), 26u);
    EXPECT_EQ(corrector.correct("she go", TranscriptionContext::prose), "she go");

    // The base sizes against a small folder: the first mismatch in model order is named.
    GrammarCorrector base;
    writeGECToRFolder(dir / "again", {});
    EXPECT_EQ(loadError(base, dir / "again"),
              "weight shape mismatch: bert.embeddings.word_embeddings.weight [384, 32], expected [28997, 768]");
}

TEST(GrammarCorrectorLoadTest, TokenIdsMustNameEmbeddingRows) {
    TempDir dir;
    writeGECToRFolder(dir.path(), {});
    // The weights still have 384 rows. The error below is about token ids all the same, so the id
    // check must run before the weight shapes are compared.
    GECToRDimensions small = GECToRDimensions::tiny();
    small.vocabSize = 100;
    // No [CLS] line: the default 101 is beyond 100 rows.
    dir.write("vocab.txt", "a\nb\nc\n");
    GrammarCorrector corrector(small);
    // The three lines give only the ids 0 to 2. The highest id the tokenizer can produce is
    // therefore a default, 102 for [SEP], and that is the one reported.
    EXPECT_EQ(loadError(corrector, dir.path()), "vocab.txt can give the token id 102, but the model has 100 token embeddings");
    EXPECT_FALSE(corrector.isLoaded());

    std::string big;
    // 400 lines give the ids 0 to 399, while the tiny model has rows 0 to 383. The message names
    // the highest id, not the first one out of range.
    for (int i = 0; i < 400; ++i) big.append("t").append(std::to_string(i)).append("\n");
    dir.write("vocab.txt", big);
    GrammarCorrector tiny(GECToRDimensions::tiny());
    EXPECT_EQ(loadError(tiny, dir.path()), "vocab.txt can give the token id 399, but the model has 384 token embeddings");
}

TEST(GrammarCorrectorLoadTest, NpzFoldersLoadAndSafetensorsArePreferred) {
    TempDir dir;
    auto options = handSet({{"go", kVerb}});
    options.npz = true;
    writeGECToRFolder(dir.path(), options);
    GrammarCorrector corrector(GECToRDimensions::tiny());
    LogCapture log;
    corrector.loadModel(dir.path());
    // The edit comes from the hand-set weights, which shows that the npz arrays were really
    // installed.
    EXPECT_EQ(corrector.correct("she go to school", TranscriptionContext::prose), "she goes to school");
    // A safetensors file beside it wins: random weights with no tags set.
    GECToRFolderOptions plain;
    plain.npz = false;
    writeGECToRFolder(dir / "other", plain);
    // Only the weight file is copied, so the folder keeps its own tags and vocabulary and now
    // holds both containers.
    fs::copy_file(dir / "other/weights.safetensors", dir / "weights.safetensors");
    log.clear();
    corrector.loadModel(dir.path());
    EXPECT_TRUE(log.contains("loaded 41 weight arrays"));
    EXPECT_TRUE(fs::exists(dir / "weights.npz"));
}

// ---- passes and rejection rules on a scripted tagger ----

struct WordScript {
    // Index into the tag list, such as 3 for kVbz.
    int64_t label;
    // Must lie strictly between 0 and 1, because the tagger takes log(p / (1 - p)).
    double errorProbability;
    // Logit of the scripted label, while the others stay at 0. It has to beat the bias given to
    // $KEEP: 0.8 does so in prose but not in chat, and 0.3 fails even in prose.
    float strength = 5.0f;
};

// Logits by token: detection [0, logit(p)] and the label's logit at its strength.
class ScriptedTagger : public GrammarTagger {
public:
    ScriptedTagger(const WordPieceTokenizer& tokenizer, std::map<std::string, WordScript> script, int64_t numLabels)
        : numLabels_(numLabels) {
        // Scripts are looked up by token id, so each scripted word must be a vocabulary entry. For
        // a word split into pieces, only the piece equal to the key carries the script.
        for (auto& [word, s] : script) byToken_[tokenizer.vocab().at(word)] = s;
    }
    int64_t numLabels() const override { return numLabels_; }
    Output run(std::span<const int32_t> ids, std::span<const int32_t> mask) const override {
        if (fail) throw std::runtime_error("tagger broke");
        const int64_t L = static_cast<int64_t>(ids.size());
        EXPECT_EQ(mask.size(), ids.size());
        // Records the token count of each call, so a test can see how the text was cut into chunks
        // and how many runs it took.
        lengths.push_back(L);
        Output out{Tensor({1, L, 2}), Tensor({1, L, numLabels_})};
        for (int64_t t = 0; t < L; ++t) {
            // Tokens without a script get equal label logits and an error probability of 0.01,
            // which is the "max p=0.010" in the expected log lines.
            WordScript s{1, 0.01, 0.0f};
            if (auto it = byToken_.find(ids[static_cast<size_t>(t)]); it != byToken_.end()) s = it->second;
            // The first detection logit stays 0, so softmax over the pair gives back p. For p =
            // 0.9 the second is log 9, and 9 / (1 + 9) = 0.9.
            out.detectionLogits[static_cast<size_t>(2 * t + 1)] = static_cast<float>(std::log(s.errorProbability / (1 - s.errorProbability)));
            // Without this check, a label at or beyond the row width would be written into the
            // next token's row.
            if (s.label < numLabels_) out.labelLogits[static_cast<size_t>(t * numLabels_ + s.label)] = s.strength;
        }
        return out;
    }
    // Mutable because run is const in the interface.
    mutable std::vector<int64_t> lengths;
    // Makes the next run throw, standing in for a failure inside the model.
    bool fail = false;

private:
    int64_t numLabels_;
    std::map<int32_t, WordScript> byToken_;
};

// 29 characters, so that the replacement plus " ok" comes to 32.
const std::string kLongReplace(29, 'r');
// Nine names for eight logits: <PAD> at the end is beyond the tagger's outputs.
const std::vector<std::string> kTags{"<OOV>", "$KEEP", "$DELETE", kVerb, "$APPEND_,", "$MERGE_SPACE",
                                     "$REPLACE_" + kLongReplace, "$TRANSFORM_CASE_CAPITAL", "<PAD>"};
// These values are positions in kTags, so both lists must change together.
enum : int64_t { kKeep = 1, kDelete = 2, kVbz = 3, kAppendComma = 4, kMerge = 5, kReplaceLong = 6, kCapital = 7 };

// The six fixed lines take the ids 0 to 5 and the given words follow from 6. With "z" and "##z" a
// run of z splits into one piece per letter, which lets tests build words of a known token count.
std::string vocabFor(const std::vector<std::string>& words) {
    std::string v = "[PAD]\n[UNK]\n[CLS]\n[SEP]\nz\n##z\n";
    for (const auto& w : words) v += w + "\n";
    return v;
}

// Joins the copies with single spaces, so repeat("w", 3) is "w w w" and a count of 0 gives an
// empty string.
std::string repeat(const std::string& word, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += (i ? " " : "") + word;
    return out;
}

struct Scripted {
    GrammarCorrector corrector{GECToRDimensions::tiny()};
    // Shared with the corrector, so a test can read lengths or set fail after the tagger has been
    // installed.
    std::shared_ptr<ScriptedTagger> tagger;
    Scripted(const std::vector<std::string>& words, std::map<std::string, WordScript> script,
             std::vector<std::string> tags = kTags, int64_t keepIdx = kKeep, int64_t delIdx = kDelete) {
        auto tokenizer = WordPieceTokenizer::fromText(vocabFor(words));
        // The tagger needs the vocabulary to turn words into ids, so it is built before the
        // tokenizer is moved away. It has eight outputs whatever tag list the test passes, which
        // makes labels beyond a short list possible.
        tagger = std::make_shared<ScriptedTagger>(tokenizer, std::move(script), 8);
        corrector.install(std::move(tokenizer), std::move(tags), tagger, keepIdx, delIdx);
    }
};

TEST(GrammarCorrectorPassTest, RejectionRulesAndPasses) {
    // 97 letters, a space and "ok" make the 100 characters of the short output case.
    const std::string longWord(97, 'q');
    // "as" and "bs" are here because the verb tag makes them out of "a" and "b". The second pass
    // must find "as" as a token of its own for its script to apply.
    const std::vector<std::string> words{"she", "go", "goes", "home", "to", "school", ".", ",", "a", "b", "c", "d",
                                         "as", "bs", "w", "x", longWord, "ok", "y", "Y"};
    // Changed words are counted by position, with missing ones included. Merging "w x" into "wx"
    // changes position 5 and loses position 6, hence 2/6. Half is still accepted, as in 1/2 and
    // 2/4, while 1/1 and 4/4 are rejected, so a text of one word can never be edited.
    struct Case {
        const char* name;
        std::string text;
        // In the deletion case a, b and w match five of the ten words. Five remain, and losing
        // exactly half is already too much.
        std::map<std::string, WordScript> script;
        // A rejection in any pass returns the original input, not the result of an earlier pass:
        // "as bs c d" is dropped for "a b c d". With no error detected even double spaces survive,
        // but once the tagger reports an error, the text comes back tidied although no tag changed
        // it.
        std::string expected;
        // Lines that must occur, in any order and among others; an empty list leaves the log
        // unchecked. Probabilities are rounded to three digits, so 0.0999 is printed as 0.100
        // although it stays below the threshold.
        std::vector<std::string> logged;
        // Chat favours $KEEP more strongly than prose: the same edit of strength 0.8 is made in
        // prose and refused in chat.
        TranscriptionContext context = TranscriptionContext::prose;
    } cases[] = {
        {"empty text", "", {}, "", {}},
        {"no errors: exactly as it came", "she  goes home .", {}, "she  goes home .",
         {"iteration 0 \u2014 no errors detected (max p=0.010)"}},
        {"an edit, then a clean second pass", "she go home", {{"go", {kVbz, 0.9}}}, "she goes home",
         {"iteration 0 \u2014 1/3 words changed (33%)", "iteration 0 \u2014 she go home \u2192 she goes home",
          "iteration 1 \u2014 no errors detected (max p=0.010)"}},
        {"one word can never change", "go", {{"go", {kVbz, 0.9}}}, "go",
         {"iteration 0 \u2014 1/1 words changed (100%)", "iteration 0 \u2014 rejected (too many changes)"}},
        {"two words: one change is accepted", "she go", {{"go", {kVbz, 0.9}}}, "she goes",
         {"iteration 0 \u2014 1/2 words changed (50%)"}},
        {"half the words deleted", "a b c d w x a b c d", {{"a", {kDelete, 0.9}}, {"b", {kDelete, 0.9}}, {"w", {kDelete, 0.9}}},
         "a b c d w x a b c d", {"iteration 0 \u2014 rejected (too many deletions: 10 \u2192 5 words)"}},
        {"output too short: 32 of 100 characters", longWord + " ok", {{longWord, {kReplaceLong, 0.9}}}, longWord + " ok",
         {"iteration 0 \u2014 rejected (output too short)"}},
        {"a rejected second pass drops the first pass too", "a b c d",
         {{"a", {kVbz, 0.9}}, {"b", {kVbz, 0.9}}, {"as", {kMerge, 0.9}}}, "a b c d",
         {"iteration 0 \u2014 2/4 words changed (50%)", "iteration 1 \u2014 4/4 words changed (100%)",
          "iteration 1 \u2014 rejected (too many changes)"}},
        {"a weak edit survives the prose bias", "she go home", {{"go", {kVbz, 0.9, 0.8f}}}, "she goes home", {}},
        {"the chat bias keeps it", "she go home", {{"go", {kVbz, 0.9, 0.8f}}}, "she go home",
         {"iteration 0 \u2014 no changes applied"}, TranscriptionContext::chat},
        {"no tag changed: the tidied text comes back", "she go home .", {{"go", {kKeep, 0.9}}}, "she go home.",
         {"iteration 0 \u2014 2/4 words changed (50%)", "iteration 0 \u2014 no changes applied"}},
        {"an appended comma is joined to its word", "she go home to school", {{"home", {kAppendComma, 0.9}}},
         "she go home, to school", {"iteration 0 \u2014 1/5 words changed (20%)"}},
        {"a merge consumes the next word", "a b c d w x", {{"w", {kMerge, 0.9}}}, "a b c d wx",
         {"iteration 0 \u2014 2/6 words changed (33%)"}},
        {"error probability just below the threshold", "she go", {{"go", {kVbz, 0.0999}}}, "she go",
         {"iteration 0 \u2014 no errors detected (max p=0.100)"}},
    };
    for (const auto& c : cases) {
        // A new corrector and tagger for each case, so no script or state carries over.
        Scripted s(words, c.script);
        LogCapture log;
        EXPECT_EQ(s.corrector.correct(c.text, c.context), c.expected) << c.name;
        for (const auto& line : c.logged)
            EXPECT_TRUE(log.contains("GrammarCorrector: " + line + "\n")) << c.name << ": " << line << "\n" << log.text();
    }
}

TEST(GrammarCorrectorPassTest, PreviewsAreCutAtEightyCharacters) {
    Scripted s({"she", "go", "home", "aaaaaaaaaa"}, {{"go", {kVbz, 0.9}}});
    LogCapture log;
    std::string text = "she go " + repeat("aaaaaaaaaa", 2);
    EXPECT_EQ(s.corrector.correct(text, TranscriptionContext::prose), "she goes " + repeat("aaaaaaaaaa", 2));
    const std::string full = text + " \u2192 she goes " + repeat("aaaaaaaaaa", 2);  // 61 characters: whole
    EXPECT_TRUE(log.contains("iteration 0 \u2014 " + full + "\n")) << log.text();
    // Cleared so that the check below sees only the second text's lines.
    log.clear();
    text = "she go " + repeat("aaaaaaaaaa", 3);  // the preview has 83 characters
    s.corrector.correct(text, TranscriptionContext::prose);
    // substr counts bytes, and the arrow takes three of them in UTF-8. The first 77 characters are
    // therefore 79 bytes, and with the three dots the preview has 80 characters.
    std::string preview = (text + " \u2192 she goes " + repeat("aaaaaaaaaa", 3));
    // 77 characters (the arrow is one) and "...".
    std::string cut = preview.substr(0, 79) + "...";
    EXPECT_TRUE(log.contains("iteration 0 \u2014 " + cut + "\n")) << log.text();
}

TEST(GrammarCorrectorPassTest, ChunksAndTheTokenLimit) {
    // 40 words: one chunk; 41 words of one sentence: chunks of 40 and 1.
    {
        // Nothing is scripted as an error, so correct stops after one pass and the tagger runs
        // once per chunk.
        Scripted s({"w"}, {});
        s.corrector.correct(repeat("w", 40), TranscriptionContext::prose);
        // 40 words of one piece each, plus [CLS] and [SEP].
        EXPECT_EQ(s.tagger->lengths, (std::vector<int64_t>{42}));
        s.tagger->lengths.clear();
        s.corrector.correct(repeat("w", 41), TranscriptionContext::prose);
        // The 41st word goes alone into a second chunk: 1 + 2 = 3 tokens.
        EXPECT_EQ(s.tagger->lengths, (std::vector<int64_t>{42, 3}));
        s.tagger->lengths.clear();
        // Together the two sentences exceed 40 words, but each fits by itself, so two runs are
        // enough and joining the chunks restores the text.
        EXPECT_EQ(s.corrector.correct(repeat("w", 30) + ". " + repeat("w", 30), TranscriptionContext::prose),
                  repeat("w", 30) + ". " + repeat("w", 30));
        EXPECT_EQ(s.tagger->lengths.size(), 2u);
    }
    // Words whose first piece falls at 512 or beyond pass unchanged after the tagged ones.
    {
        const std::string zs(15, 'z'), ys = "y" + std::string(14, 'z');  // 15 pieces each
        // Only the first piece of the long y word equals the scripted "y"; the z pieces after it
        // have no script.
        Scripted s({"go", "goes", "y", "Y"}, {{"go", {kVbz, 0.9}}, {"y", {kCapital, 0.9}}});
        std::vector<std::string> in{"go", ys};
        // With "go" and the first y word, these 33 and the 5 below make exactly 40 words, so
        // everything stays in one chunk and the token limit, not the word limit, does the cutting.
        for (int i = 0; i < 33; ++i) in.push_back(zs);
        for (int i = 0; i < 5; ++i) in.push_back(ys);  // starts at 1 + 1 + 15·34 = 512 and beyond
        std::string text;
        for (const auto& w : in) text += (text.empty() ? "" : " ") + w;
        std::vector<std::string> out = in;
        out[0] = "goes";
        // Only the first y word is capitalised. The five at the end are spelled the same and would
        // change too if the tagger saw them, so their small letter shows that they passed
        // untagged.
        out[1] = "Y" + std::string(14, 'z');
        std::string expected;
        for (const auto& w : out) expected += (expected.empty() ? "" : " ") + w;
        EXPECT_EQ(s.corrector.correct(text, TranscriptionContext::prose), expected);
        ASSERT_FALSE(s.tagger->lengths.empty());
        // Uncut, the chunk would have 1 + 39 * 15 = 586 pieces and the two special tokens.
        EXPECT_EQ(s.tagger->lengths[0], 512);
    }
}

TEST(GrammarCorrectorPassTest, TagIndicesAndLabelsOutsideTheVocabulary) {
    // A negative $KEEP index gives no bias: a weak edit then wins.
    {
        // At strength 0.3 the edit has only a small lead. It wins here because index -1 leaves no
        // label to favour.
        Scripted s({"she", "go", "home"}, {{"go", {kVbz, 0.9, 0.3f}}}, kTags, -1, kDelete);
        EXPECT_EQ(s.corrector.correct("she go home", TranscriptionContext::prose), "she goes home");
        // The same script with the usual $KEEP index: now the bias outweighs 0.3 and the word
        // stays.
        Scripted biased({"she", "go", "home"}, {{"go", {kVbz, 0.9, 0.3f}}});
        EXPECT_EQ(biased.corrector.correct("she go home", TranscriptionContext::prose), "she go home");
    }
    // A label beyond the tag list reads as $KEEP.
    {
        // The tagger still scores eight labels, but the list names three, so label 3 has no tag to
        // apply.
        Scripted s({"she", "go", "home"}, {{"go", {kVbz, 0.9}}}, {"<OOV>", "$KEEP", "$DELETE"});
        LogCapture log;
        EXPECT_EQ(s.corrector.correct("she go home", TranscriptionContext::prose), "she go home");
        EXPECT_TRUE(log.contains("no changes applied"));
    }
}

TEST(GrammarCorrectorPassTest, AnyFailureInsideGivesTheTextBack) {
    Scripted s({"she", "go"}, {{"go", {kVbz, 0.9}}});
    // Set after installation; it reaches the corrector's tagger through the shared pointer.
    s.tagger->fail = true;
    LogCapture log;
    EXPECT_EQ(s.corrector.correct("she go", TranscriptionContext::prose), "she go");
    // The exception does not leave correct. The single line allowed is the one that reports it.
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.contains("GrammarCorrector: correction failed, text kept \u2014 tagger broke\n")) << log.text();
}

TEST(GrammarCorrectorPassTest, NothingLoadedGivesTheTextBack) {
    GrammarCorrector corrector;
    LogCapture log;
    EXPECT_EQ(corrector.correct("she go to school", TranscriptionContext::prose), "she go to school");
    // The asynchronous call follows the same rule, and for an empty text too.
    EXPECT_EQ(corrector.correctAsync("", TranscriptionContext::chat).get(), "");
    // An unloaded corrector is a quiet pass-through: it returns before any pass could log.
    EXPECT_TRUE(log.lines().empty());
}

// ---- the whole road on a generated folder ----

TEST(GrammarCorrectorEndToEndTest, HandSetTagsCorrectTheSentenceOnce) {
    TempDir dir;
    writeGECToRFolder(dir / "GECToR", handSet({{"go", kVerb}, {"stop", "$TRANSFORM_VERB_VB_VBD"}}));
    GrammarCorrector corrector(GECToRDimensions::tiny());
    // get waits for the background load to finish, so the calls below find the model ready.
    corrector.loadModelAsync(dir / "GECToR").get();
    EXPECT_TRUE(corrector.isLoaded());
    LogCapture log;
    EXPECT_EQ(corrector.correct("she go to school", TranscriptionContext::prose), "she goes to school");
    // Pass 0 turns "go" into "goes". That word has no tag set, so pass 1 finds no error and the
    // loop ends without a further edit.
    EXPECT_TRUE(log.contains("iteration 1 \u2014 no errors detected (max p=0.001)")) << log.text();
    log.clear();
    EXPECT_EQ(corrector.correct("she goes to school", TranscriptionContext::prose), "she goes to school");
    // A correct sentence costs one pass and one line. Comparing the whole list rules out a second
    // pass.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"GrammarCorrector: iteration 0 \u2014 no errors detected (max p=0.001)\n"});
    // Hand-set tags are strong enough to beat the chat bias as well, and the second tag shows that
    // each word gets its own edit.
    EXPECT_EQ(corrector.correct("they stop at home today", TranscriptionContext::chat), "they stopped at home today");
}

TEST(GrammarCorrectorEndToEndTest, LowErrorProbabilityEditsNothing) {
    TempDir dir;
    auto options = handSet({{"go", kVerb}});
    // The label head still prefers the verb tag for "go", but 0.05 is below the detection
    // threshold, so a tag alone must not cause an edit.
    options.errorProbability = 0.05;
    writeGECToRFolder(dir.path(), options);
    GrammarCorrector corrector(GECToRDimensions::tiny());
    corrector.loadModel(dir.path());
    LogCapture log;
    EXPECT_EQ(corrector.correct("she go to school", TranscriptionContext::prose), "she go to school");
    EXPECT_TRUE(log.contains("no errors detected (max p=0.050)")) << log.text();
}

TEST(GrammarCorrectorEndToEndTest, TwoThreadsAtOnceGetTheSequentialResults) {
    TempDir dir;
    writeGECToRFolder(dir.path(), handSet({{"go", kVerb}, {"stop", "$TRANSFORM_VERB_VB_VBD"}}));
    GrammarCorrector corrector(GECToRDimensions::tiny());
    corrector.loadModel(dir.path());
    // The texts cover both verb tags, a text of two sentences and one that needs no change.
    const std::vector<std::string> texts{"she go to school", "they stop at home", "we go home. they stop today.",
                                         "the dog is good"};
    std::vector<std::string> expected;
    for (const auto& t : texts) expected.push_back(corrector.correct(t, TranscriptionContext::prose));
    // Ties the expected list to a real edit; if nothing were ever corrected, the comparisons below
    // would still agree.
    EXPECT_EQ(expected[0], "she goes to school");
    // Sized before the threads start. Each thread appends only to its own entry, so the results
    // need no lock.
    std::vector<std::vector<std::string>> results(2);
    std::vector<std::thread> threads;
    for (size_t k = 0; k < 2; ++k) {
        // k is copied because the loop changes it while the thread runs. The rest is taken by
        // reference and lives past the joins.
        threads.emplace_back([&, k] {
            for (int round = 0; round < 5; ++round)
                for (const auto& t : texts) results[k].push_back(corrector.correct(t, TranscriptionContext::prose));
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
        ASSERT_EQ(r.size(), texts.size() * 5);
        // Each thread goes through the texts in order, round after round, so result i belongs to
        // text i modulo 4; result 6, for example, is the third text in round two.
        for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i], expected[i % texts.size()]);
    }
}

}  // namespace
}  // namespace vocalet
