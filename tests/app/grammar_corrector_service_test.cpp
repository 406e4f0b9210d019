// The flow's grammar step on the real corrector: work handed to perform() runs on the
// corrector's queue, where loading and correcting run in place.
#include "app/grammar_corrector_service.h"

#include <gtest/gtest.h>

#include <future>

#include "refine/gector_folder_writer.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

TEST(GrammarCorrectorServiceTest, LoadsAndCorrectsOnTheCorrectorsQueue) {
    testing::TempDir dir;
    GECToRFolderOptions options;
    options.tags = {{"go", "$TRANSFORM_VERB_VB_VBZ"}};
    writeGECToRFolder(dir / "GECToR", options);
    auto corrector = std::make_shared<GrammarCorrector>(GECToRDimensions::tiny());
    GrammarCorrectorService service(corrector);

    std::promise<std::string> done;
    service.perform([&] {
        EXPECT_FALSE(service.isLoaded());
        service.loadModel(dir / "GECToR");
        done.set_value(service.isLoaded() ? service.correct("she go to school", TranscriptionContext::prose) : "");
    });
    EXPECT_EQ(done.get_future().get(), "she goes to school");
    EXPECT_TRUE(corrector->isLoaded());

    std::promise<std::string> failed;
    service.perform([&] {
        try {
            service.loadModel(dir / "missing");
            failed.set_value("(no error)");
        } catch (const std::exception& e) {
            failed.set_value(e.what());
        }
    });
    EXPECT_NE(failed.get_future().get(), "(no error)");
    EXPECT_TRUE(service.isLoaded());  // a failed reload leaves the model loaded
}

}  // namespace
}  // namespace vocalet
