// The chunk transcriber on a real ModelManager with a scripted speech runtime.
#include <gtest/gtest.h>

#include "base/log.h"
#include "model_manager_fixture.h"
#include "pipeline/chunk_transcriber.h"

namespace vocalet {
namespace {

TEST(ChunkTranscriberWithModelManager, TranscribesEveryChunkWithTheLoadedModel) {
    testing::ModelManagerFixture f;
    f.plainModel("tiny");
    auto manager = f.makeManager();
    manager->loadModel("tiny");
    TextProcessor processor(std::filesystem::path(VOCALET_SOURCE_DIR) / "resources" / "DefaultConfig");

    // The transcriber takes the manager by reference, so the manager is declared first and
    // outlives it.
    ChunkTranscriber transcriber(*manager, processor, TranscriptionContext::prose, false);
    transcriber.enqueue(std::vector<float>(16000, 0.0f));
    auto result = transcriber.finish(std::vector<float>(8000, 0.0f));
    ASSERT_TRUE(f.lastModel);
    // The scripted model answers every chunk with "text of <folder>"; both are joined.
    EXPECT_EQ(result.rawText, "text of tiny text of tiny");
    // The final piece is worked on after the queued one, so the last count the model saw is 8000
    // and not the 16000 of the first chunk.
    EXPECT_EQ(f.lastModel->lastSampleCount.load(), 8000u);
}

TEST(ChunkTranscriberWithModelManager, WithoutALoadedModelEveryChunkFailsAndTheResultIsEmpty) {
    testing::ModelManagerFixture f;
    // No model is made or loaded here, yet building the transcriber still succeeds; the failure
    // shows up only when a chunk is transcribed.
    auto manager = f.makeManager();
    TextProcessor processor(std::filesystem::path(VOCALET_SOURCE_DIR) / "resources" / "DefaultConfig");
    // Capturing starts before the transcriber exists, because the message is logged while the
    // chunk is being worked on.
    LogCapture log;
    ChunkTranscriber transcriber(*manager, processor, TranscriptionContext::prose, false);
    transcriber.enqueue(std::vector<float>(16000, 0.0f));
    auto result = transcriber.finish(std::nullopt);
    EXPECT_EQ(result.text, "");
    EXPECT_TRUE(log.contains("Model not loaded")) << log.text();
}

}  // namespace
}  // namespace vocalet
