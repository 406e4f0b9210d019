#pragma once
// The two brand images (the menu-bar logo and the orange logo), found among the
// application's resources. Loading stays free of any drawing toolkit: an image is
// the PNG file and its bytes, which the interface turns into a picture.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vocalet {

struct BrandImage {
    std::filesystem::path file;
    std::string pngBytes;
    // Drawn in the menu bar's own colour, from its alpha alone.
    bool isTemplate = false;
};

// Finds <name>.png in `resources`/Logo, then at the top of `resources`. None when no
// file exists (logged as "Brand: failed to find <name>.png") or when the first file
// found is not a readable PNG image (no message).
std::optional<BrandImage> loadBrandImage(const std::filesystem::path& resources, std::string_view name);

// The two images of one resources folder, each loaded once on first use (safe from any thread).
class BrandImages {
public:
    explicit BrandImages(std::filesystem::path resources) : resources_(std::move(resources)) {}
    const std::optional<BrandImage>& menuLogo();
    const std::optional<BrandImage>& orangeLogo();

private:
    std::filesystem::path resources_;
    std::once_flag menuOnce_, orangeOnce_;
    std::optional<BrandImage> menu_, orange_;
};

// The process-wide images from resourcesDirectory(): `vocalet_logo_menu` (a template
// image) and `vocalet_logo_orange`.
const std::optional<BrandImage>& menuLogoImage();
const std::optional<BrandImage>& orangeLogoImage();

}  // namespace vocalet
