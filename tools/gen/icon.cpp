/*
 * Decodes the first icon of the bundle list with libpng's simplified API into 32 x 32 RGBA. It
 * then writes the pixels as a fixed-size byte array. decode_icon rejects any other size after
 * decoding, because the real size is only known once the header has been read.
 */
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>
#include <png.h>

#include "gen/steps.hpp"

namespace gen {

namespace {

constexpr std::uint32_t icon_side = 32;
// 32 * 32 * 4 = 4096 bytes.
constexpr std::size_t icon_bytes = icon_side * icon_side * 4;

// Decodes a PNG file to 8-bit RGBA; it must be exactly 32 x 32 pixels.
std::vector<std::uint8_t> decode_icon(const std::filesystem::path& path) {
    std::string file = read_file(path);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // This reads only the header, filling width and height.
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) throw Fail(path.string() + ": " + image.message);
    // Set after the header read, so finish_read converts whatever the file holds to RGBA.
    image.format = PNG_FORMAT_RGBA;
    // Computed after the format is set, so the result is width * height * 4.
    std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
    // A stride of 0 means tightly packed rows.
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        throw Fail(path.string() + ": " + message);
    }
    if (image.width != icon_side || image.height != icon_side || rgba.size() != icon_bytes) {
        throw Fail(path.string() + ": the default window icon must be 32 x 32 RGBA (" + std::to_string(icon_bytes) +
                   " bytes), got " + std::to_string(image.width) + " x " + std::to_string(image.height) + " (" +
                   std::to_string(rgba.size()) + " bytes)");
    }
    return rgba;
}

}  // namespace

void emit_icon(const Inputs& in, std::ostream& out) {
    auto config = nlohmann::json::parse(read_file(in.source_dir / "config" / "kestrova.json"));
    auto icons = config.at("bundle").at("icon").get<std::vector<std::string>>();
    // Without this check, front() on an empty list would be undefined.
    if (icons.empty()) throw Fail("the bundle icon list is empty");
    std::vector<std::uint8_t> icon = decode_icon(in.source_dir / icons.front());
    out << "const std::uint8_t default_window_icon[" << icon_bytes << "] = {";
    // Sixteen values per line, which makes 256 lines for 4096 bytes.
    for (std::size_t i = 0; i < icon.size(); ++i) out << (i % 16 == 0 ? "\n    " : " ") << int(icon[i]) << ",";
    out << "\n};\n\n";
}

}  // namespace gen
