/*
 * Checks loadBrandImage() and the BrandImages object that keeps its results. A name is looked up
 * as a PNG first in the Logo folder and then at the top level, and the first file found decides,
 * even when its content is unusable. Only a missing file is logged, and BrandImages logs it once
 * per image however often the image is asked for.
 */
#include "app/brand_images.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

using testing::TempDir;
using testing::slurp;

const std::filesystem::path kRepoLogos = std::filesystem::path(VOCALET_SOURCE_DIR) / "resources" / "Logo";

TEST(BrandImages, LogoFolderComesFirstThenTheTopLevel) {
    TempDir res;
    const std::string png = slurp(kRepoLogos / "vocalet_logo_orange.png");
    // The menu logo's bytes are written under the orange logo's name, so the loaded bytes tell
    // which of the two copies was read, not only the reported path.
    const std::string other = slurp(kRepoLogos / "vocalet_logo_menu.png");
    res.write("vocalet_logo_orange.png", other);
    {
        LogCapture log;
        auto top = loadBrandImage(res.path(), "vocalet_logo_orange");
        ASSERT_TRUE(top);
        EXPECT_EQ(top->file, res / "vocalet_logo_orange.png");
        EXPECT_EQ(top->pngBytes, other);
        EXPECT_EQ(log.text(), "");
    }
    res.write("Logo/vocalet_logo_orange.png", png);
    auto logo = loadBrandImage(res.path(), "vocalet_logo_orange");
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->file, res / "Logo" / "vocalet_logo_orange.png");
    EXPECT_EQ(logo->pngBytes, png);
}

TEST(BrandImages, MissingImageIsReportedOncePerImage) {
    TempDir res;
    LogCapture log;
    BrandImages images(res.path());
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(images.menuLogo());
        EXPECT_FALSE(images.orangeLogo());
    }
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Brand: failed to find vocalet_logo_menu.png\n",
                                                     "Brand: failed to find vocalet_logo_orange.png\n"}));
}

TEST(BrandImages, AFileThatIsNotAnImageGivesNothingWithoutAMessage) {
    TempDir res;
    res.write("Logo/vocalet_logo_menu.png", "not a png at all, just text");
    res.write("vocalet_logo_menu.png", slurp(kRepoLogos / "vocalet_logo_menu.png"));
    LogCapture log;
    EXPECT_FALSE(loadBrandImage(res.path(), "vocalet_logo_menu"));  // the first file found decides
    EXPECT_EQ(log.text(), "");
}

TEST(BrandImages, ShippedLogosLoadAndOnlyTheMenuLogoIsATemplate) {
    // The loader appends Logo itself, so it is given the resources folder above it.
    BrandImages images(kRepoLogos.parent_path());
    ASSERT_TRUE(images.menuLogo());
    ASSERT_TRUE(images.orangeLogo());
    EXPECT_TRUE(images.menuLogo()->isTemplate);
    EXPECT_FALSE(images.orangeLogo()->isTemplate);
    // Equal addresses show that the accessor hands out one kept object and does not load the image
    // again.
    EXPECT_EQ(&images.menuLogo(), &images.menuLogo());
}

}  // namespace
}  // namespace vocalet
