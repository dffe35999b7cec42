/*
 * Reads config/kestrova.json and writes C++ definitions for the product strings, the bundle icon
 * list, the main window record, the deployment values and the package information. The throttling
 * mode and the background colour are checked before anything is written, so a bad value throws
 * Fail with no output from this step. A missing key or a value of the wrong type still throws from
 * the JSON library, possibly after earlier definitions were written. The version is read once and
 * written twice, as version and as package_version.
 */
#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "gen/steps.hpp"

namespace gen {

namespace {

// "#RRGGBB" or "#RRGGBBAA".
std::array<std::uint8_t, 4> parse_color(const std::string& text) {
    // Reads the two hex digits at `at` and `at + 1`. The length check before the calls keeps every
    // index inside the string. Two digits are at most 255, so the uint8_t never wraps.
    auto hex = [&](std::size_t at) {
        std::uint8_t value = 0;
        for (std::size_t i = at; i < at + 2; ++i) {
            char c = text[i];
            int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
            if (digit < 0) throw Fail("bad colour " + text);
            value = static_cast<std::uint8_t>(value * 16 + digit);
        }
        return value;
    };
    if (text.empty() || text[0] != '#' || (text.size() != 7 && text.size() != 9)) throw Fail("bad colour " + text);
    // A missing alpha pair means opaque. For example, "#1A2B3C" gives {26, 43, 60, 255}.
    return {hex(1), hex(3), hex(5), text.size() == 9 ? hex(7) : std::uint8_t{255}};
}

}  // namespace

void emit_config_record(const Inputs& in, std::ostream& out) {
    using nlohmann::json;
    // The path is resolved against source_dir. Malformed JSON throws from parse.
    json config = json::parse(read_file(in.source_dir / "config" / "kestrova.json"));
    const json& window = config.at("mainWindow");
    const json& package = config.at("package");
    auto text = [](const json& object, const char* key) { return object.at(key).get<std::string>(); };

    // The list is only written out here; emptiness is checked by the icon step.
    std::vector<std::string> icons = config.at("bundle").at("icon").get<std::vector<std::string>>();
    std::string throttling = text(window, "backgroundThrottling");
    if (throttling != "disabled" && throttling != "suspend" && throttling != "throttle")
        throw Fail("bad backgroundThrottling " + throttling);
    // Parsed before any output, so a bad colour stops the step early.
    auto color = parse_color(text(window, "backgroundColor"));
    std::string version = text(config, "version");

    // Every value goes through sv, so any bytes, quotes included, come out as one exact literal.
    auto define = [&](const char* name, std::string_view value) {
        out << "const std::string_view " << name << " = " << sv(value) << ";\n";
    };
    define("product_name", text(config, "productName"));
    define("version", version);
    define("identifier", text(config, "identifier"));
    define("pages_folder", text(config.at("build"), "pagesFolder"));
    out << "const std::string_view bundle_icons[] = {\n";
    for (const auto& name : icons) out << "    " << sv(name) << ",\n";
    // The array is unsized, so its length is emitted as a separate constant.
    out << "};\nconst std::size_t bundle_icon_count = " << icons.size() << ";\n";

    // Designated initializers must follow the declaration order of WindowRecordData's fields. The
    // url is the origin plus "/", the same text the pages step substitutes into the HTML.
    out << "const WindowRecordData main_window = {\n"
        << "    .label = " << sv(text(window, "label")) << ",\n"
        << "    .create = " << (window.at("create").get<bool>() ? "true" : "false") << ",\n"
        << "    .url = " << sv(in.origin + "/") << ",\n"
        << "    .title = " << sv(text(window, "title")) << ",\n"
        << "    .width = " << number(window.at("width").get<double>()) << ",\n"
        << "    .height = " << number(window.at("height").get<double>()) << ",\n"
        << "    .min_width = " << number(window.at("minWidth").get<double>()) << ",\n"
        << "    .min_height = " << number(window.at("minHeight").get<double>()) << ",\n"
        << "    .background_color = {" << int(color[0]) << ", " << int(color[1]) << ", " << int(color[2]) << ", "
        << int(color[3]) << "},\n"
        << "    .background_throttling = " << sv(throttling) << ",\n};\n\n";

    define("service_origin", in.origin);
    // The origin with "/desktop/latest.json" appended.
    define("updater_endpoint", in.origin + "/desktop/latest.json");
    define("updater_pubkey", in.pubkey);
    out << "\n";
    define("package_name", text(package, "name"));
    define("package_version", version);
    define("package_authors", text(package, "authors"));
    define("package_description", text(package, "description"));
    define("package_crate_name", text(package, "packageName"));
    out << "\n";
}

}  // namespace gen
