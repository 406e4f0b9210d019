/*
 * Finds a logo on disk, checks that its bytes start like a PNG and keeps the result for the life
 * of the process. The free functions share one BrandImages, whose once-flags make concurrent first
 * calls wait for a single load. An empty result is kept too, so a failed search is not repeated.
 */
#include "app/brand_images.h"

#include "base/file_util.h"
#include "base/log.h"
#include "base/paths.h"

namespace vocalet {
namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// The signature takes 8 bytes and the IHDR chunk 25, together 33; the chunk's type follows its
// 4-byte length, at offset 12.
bool isPng(std::string_view bytes) {
    // Signature, then the IHDR chunk that every PNG file starts with.
    return bytes.size() > 33 && bytes.substr(0, 8) == kPngSignature && bytes.substr(12, 4) == "IHDR";
}

}  // namespace

std::optional<BrandImage> loadBrandImage(const std::filesystem::path& resources, std::string_view name) {
    const std::string file = std::string(name) + ".png";
    std::error_code ec;
    for (const auto& candidate : {resources / "Logo" / file, resources / file}) {
        // Passing the error code makes a missing folder count as not found instead of throwing.
        if (!std::filesystem::is_regular_file(candidate, ec)) continue;
        auto bytes = readFile(candidate);
        if (!bytes || !isPng(*bytes)) return std::nullopt;
        return BrandImage{candidate, std::move(*bytes), false};
    }
    logLine("Brand", "failed to find " + file);
    return std::nullopt;
}

const std::optional<BrandImage>& BrandImages::menuLogo() {
    std::call_once(menuOnce_, [this] {
        menu_ = loadBrandImage(resources_, "vocalet_logo_menu");
        if (menu_) menu_->isTemplate = true;
    });
    return menu_;
}

const std::optional<BrandImage>& BrandImages::orangeLogo() {
    std::call_once(orangeOnce_, [this] { orange_ = loadBrandImage(resources_, "vocalet_logo_orange"); });
    return orange_;
}

namespace {
BrandImages& sharedImages() {
    static BrandImages images(resourcesDirectory());
    return images;
}
}  // namespace

const std::optional<BrandImage>& menuLogoImage() { return sharedImages().menuLogo(); }
const std::optional<BrandImage>& orangeLogoImage() { return sharedImages().orangeLogo(); }

}  // namespace vocalet
