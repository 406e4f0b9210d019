// The BERT encoder and tagging heads against logits computed once by PyTorch for the
// same generated weights (tests/refine/gector_reference.py), and the shape, mask and
// weight-format properties the corrector relies on.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "refine/gector_folder_writer.h"
#include "refine/gector_model.h"
#include "runtime/npz_reader.h"
#include "runtime/ops.h"
#include "runtime/safetensors.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;
using runtime::DType;
using runtime::Tensor;
using testing::TempDir;

// Collects whichever weight file the folder holds into one map by array name, so a test can drop
// or replace entries before installing them. The npz file is opened only when there is no
// safetensors file.
std::map<std::string, Tensor> readArrays(const fs::path& folder) {
    std::map<std::string, Tensor> arrays;
    if (fs::exists(folder / "weights.safetensors")) {
        auto file = runtime::SafetensorsFile::open(folder / "weights.safetensors");
        for (const auto& info : file.tensors()) arrays.emplace(info.name, file.toTensor(info));
    } else {
        auto file = runtime::NpzFile::open(folder / "weights.npz");
        for (const auto& name : file.names()) arrays.emplace(name, file.toTensor(name));
    }
    return arrays;
}

// numLabels must equal the row count of label_proj.weight in the folder, 24 for default options,
// because install throws on a different shape.
GECToRModel loadTiny(const fs::path& folder, int64_t numLabels) {
    GECToRModel model(GECToRDimensions::tiny(), numLabels);
    model.install(readArrays(folder));
    return model;
}

nlohmann::json fixture() {
    std::ifstream in(std::string(VOCALET_FIXTURES_DIR) + "/refine/gector_tiny_logits.json");
    return nlohmann::json::parse(in);
}

TEST(GECToRModelTest, LogitsMatchThePyTorchReference) {
    TempDir dir;
    GECToRFolderOptions options;
    // The expected logits hold only for the weights this seed generates, so a new seed needs a new
    // fixture.
    options.seed = 7;
    writeGECToRFolder(dir.path(), options);
    auto doc = fixture();
    const int64_t numLabels = doc["numLabels"];
    GECToRModel model = loadTiny(dir.path(), numLabels);
    for (const auto& c : doc["cases"]) {
        std::vector<int32_t> ids = c["ids"], mask = c["mask"];
        std::vector<float> detection = c["detection"], labels = c["labels"];
        auto out = model.run(ids, mask);
        const int64_t L = static_cast<int64_t>(ids.size());
        ASSERT_EQ(out.detectionLogits.shape(), (runtime::Shape{1, L, 2}));
        ASSERT_EQ(out.labelLogits.shape(), (runtime::Shape{1, L, numLabels}));
        // Both outputs are read as flat row-major arrays: detection index 2t + k, label index t *
        // numLabels + k. The shape assertions come first because a wrong shape would pair
        // different cells here.
        for (size_t i = 0; i < detection.size(); ++i) EXPECT_NEAR(out.detectionLogits[i], detection[i], 1e-4) << i;
        for (size_t i = 0; i < labels.size(); ++i) EXPECT_NEAR(out.labelLogits[i], labels[i], 1e-4) << i;
    }
}

TEST(GECToRModelTest, ShapesForOneWordAndASingleLabel) {
    TempDir dir;
    writeGECToRFolder(dir.path(), {});
    auto arrays = readArrays(dir.path());
    // The generated label head has 24 rows and would be refused by a model with one label. With
    // both arrays gone, install leaves that head as the constructor made it.
    arrays.erase("label_proj.weight");
    arrays.erase("label_proj.bias");
    GECToRModel model(GECToRDimensions::tiny(), 1);
    model.install(std::move(arrays));
    std::vector<int32_t> ids{101, 150, 102}, mask{1, 1, 1};
    auto out = model.run(ids, mask);
    EXPECT_EQ(out.detectionLogits.shape(), (runtime::Shape{1, 3, 2}));
    EXPECT_EQ(out.labelLogits.shape(), (runtime::Shape{1, 3, 1}));
    // With one label each token's row is a single logit, so the span has length 1 and the only
    // possible index is 0.
    for (int64_t t = 0; t < 3; ++t) EXPECT_EQ(runtime::argmax({out.labelLogits.data() + t, 1}), 0);
    EXPECT_EQ(model.encode(ids, mask).shape(), (runtime::Shape{1, 3, 32}));
}

TEST(GECToRModelTest, AMaskedTokenDoesNotReachTheOthers) {
    TempDir dir;
    writeGECToRFolder(dir.path(), {});
    GECToRModel model = loadTiny(dir.path(), 24);
    // The two sentences differ only at position 2, 201 against 290, which is the position the mask
    // closes.
    std::vector<int32_t> a{101, 200, 201, 202, 102}, b{101, 200, 290, 202, 102};
    std::vector<int32_t> mask{1, 1, 0, 1, 1}, ones(5, 1);
    Tensor ha = model.encode(a, mask), hb = model.encode(b, mask);
    Tensor hOpen = model.encode(b, ones);
    double openDiff = 0;
    for (int64_t t = 0; t < 5; ++t) {
        if (t == 2) continue;  // the masked token's own row sees its own embedding
        for (int64_t j = 0; j < 32; ++j) {
            EXPECT_NEAR(ha[t * 32 + j], hb[t * 32 + j], 1e-6) << t;
            // Keeps the largest gap over the four other rows. Without this control run the checks
            // above would also pass on an encoder in which tokens never mix.
            openDiff = std::max(openDiff, std::abs(double(ha[t * 32 + j]) - hOpen[t * 32 + j]));
        }
    }
    EXPECT_GT(openDiff, 1e-3);  // unmasked, the same change does reach them
}

TEST(GECToRModelTest, EveryWeightFormatGivesTheSameLogits) {
    struct Format {
        const char* name;
        DType type;
        bool npz;
    } formats[] = {{"f32", DType::F32, false}, {"f16", DType::F16, false}, {"bf16", DType::BF16, false},
                   {"npz f32", DType::F32, true}, {"npz f16", DType::F16, true}};
    std::vector<int32_t> ids{101, 200, 201, 202, 203, 102}, mask(6, 1);
    Tensor reference;
    for (const auto& f : formats) {
        TempDir dir;
        GECToRFolderOptions options;
        options.floatType = f.type;
        options.npz = f.npz;
        writeGECToRFolder(dir.path(), options);
        // readArrays picks a file by itself, so this confirms that the writer produced the wanted
        // container.
        EXPECT_EQ(fs::exists(dir / "weights.npz"), f.npz) << f.name;
        auto out = loadTiny(dir.path(), 24).run(ids, mask);
        // The first format, f32 in safetensors, only supplies the reference; the later ones are
        // compared with it, so it has to stay first in the list.
        if (reference.empty()) {
            reference = out.labelLogits;
            continue;
        }
        // This tolerance is much finer than half precision rounding, so the test counts on
        // generated weights that the narrow types can hold.
        for (size_t i = 0; i < reference.size(); ++i) EXPECT_NEAR(out.labelLogits[i], reference[i], 1e-6) << f.name;
    }
}

TEST(GECToRModelTest, ASecondInstallKeepsTheParametersItLacks) {
    TempDir dir;
    writeGECToRFolder(dir.path(), {});
    GECToRModel model = loadTiny(dir.path(), 24);
    std::vector<int32_t> ids{101, 200, 201, 202, 102}, mask(5, 1);
    auto before = model.run(ids, mask);
    // Replacing one projection of the stacked query, key and value weight with its own
    // values, and the label head with zeros, leaves every other parameter as it was.
    auto arrays = readArrays(dir.path());
    std::map<std::string, Tensor> some;
    some.emplace("bert.encoder.layers.1.attention.key_proj.weight", arrays.at("bert.encoder.layers.1.attention.key_proj.weight"));
    some.emplace("label_proj.weight", Tensor({24, 32}));
    model.install(std::move(some));
    auto after = model.run(ids, mask);
    // Detection logits depend on the whole encoder but not on the label head, so exact equality
    // shows that the key projection went back into its own place.
    for (size_t i = 0; i < before.detectionLogits.size(); ++i)
        EXPECT_EQ(after.detectionLogits[i], before.detectionLogits[i]) << i;
    const Tensor& bias = arrays.at("label_proj.bias");
    // With a zero weight the head yields only its bias, so each token repeats the same 24 values.
    // Index 25, for example, is token 1, label 1, and equals bias[1].
    for (size_t i = 0; i < after.labelLogits.size(); ++i) EXPECT_EQ(after.labelLogits[i], bias[i % 24]) << i;
}

TEST(GECToRModelTest, BadInputsAndShapesAreClearErrors) {
    GECToRModel model(GECToRDimensions::tiny(), 4);
    std::vector<int32_t> ids{101, 102}, mask{1, 1};
    EXPECT_THROW(model.run(ids, mask), Error);  // nothing installed yet
    // An empty map is a valid install: afterwards the model runs on the values it was constructed
    // with.
    model.install({});
    EXPECT_NO_THROW(model.run(ids, mask));
    // Each input breaks one limit: id 384 is the first beyond rows 0 to 383, 513 tokens is one
    // more than 512, and the mask is shorter than the ids.
    std::vector<int32_t> outside{101, 384}, longIds(513, 5), longMask(513, 1), shortMask{1};
    EXPECT_THROW(model.run(outside, mask), Error);
    EXPECT_THROW(model.run(longIds, longMask), Error);
    EXPECT_THROW(model.run(ids, shortMask), Error);
    std::map<std::string, Tensor> wrong;
    wrong.emplace("label_proj.weight", Tensor({5, 32}));
    try {
        model.install(std::move(wrong));
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        // The text gives the array name, the shape received and the shape wanted, where 4 is the
        // label count passed to the constructor. GrammarCorrector puts its own prefix before the
        // same wording.
        EXPECT_STREQ(e.what(), "label_proj.weight [5, 32], expected [4, 32]");
    }
}

}  // namespace
}  // namespace vocalet
