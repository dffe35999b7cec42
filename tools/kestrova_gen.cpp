// kestrova-gen: compiles the configuration record (config/kestrova.json), the
// default window icon (the first icon of the bundle list, decoded to RGBA),
// the built-in pages (www/*.html, Brotli-compressed) and the deployment
// settings into one C++ source file that defines every symbol of
// src/lib/generated.hpp.
//
//   kestrova-gen --source-dir DIR --origin ORIGIN --pubkey KEY --output FILE
//
// The deployment settings are written exactly as given: the application
// itself decides at start whether the origin is usable.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include "framework/json.hpp"

namespace fs = std::filesystem;

namespace {

// In www/index.html, replaced by the JSON string literal of the service
// origin followed by "/".
constexpr std::string_view app_url_placeholder = "__KESTROVA_APP_URL__";
constexpr std::uint32_t icon_side = 32;
constexpr std::size_t icon_bytes = icon_side * icon_side * 4;

struct Fail : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Fail("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A C++ string literal that holds `bytes` exactly. Every byte outside a
// small safe set is written as a three-digit octal escape, so no input can
// end the literal, form a trigraph or run into the next escape.
std::string cpp_literal(std::string_view bytes) {
    std::string out = "\"";
    std::size_t line = 0;
    for (unsigned char c : bytes) {
        if (line >= 96) {
            out += "\"\n    \"";
            line = 0;
        }
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == ' ' || c == '.' || c == ',' || c == ':' || c == '/' || c == '-' ||
                     c == '_' || c == '#' || c == '@' || c == '=' || c == '+';
        if (plain) {
            out.push_back(static_cast<char>(c));
            line += 1;
        } else {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\%03o", c);
            out += esc;
            line += 4;
        }
    }
    out += "\"";
    return out;
}

std::string sv(std::string_view bytes) { return "sv(" + cpp_literal(bytes) + ")"; }

std::string brotli_compress(std::string_view input) {
    std::string out(BrotliEncoderMaxCompressedSize(input.size()), '\0');
    std::size_t size = out.size();
    if (out.empty() ||
        !BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, input.size(),
                               reinterpret_cast<const std::uint8_t*>(input.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        throw Fail("Brotli compression failed");
    }
    out.resize(size);
    return out;
}

// Decodes a PNG file to 8-bit RGBA; it must be exactly 32 x 32 pixels.
std::vector<std::uint8_t> decode_icon(const fs::path& path) {
    std::string file = read_file(path);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
        throw Fail(path.string() + ": " + image.message);
    }
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        throw Fail(path.string() + ": " + message);
    }
    if (image.width != icon_side || image.height != icon_side || rgba.size() != icon_bytes) {
        throw Fail(path.string() + ": the default window icon must be 32 x 32 RGBA (" +
                   std::to_string(icon_bytes) + " bytes), got " + std::to_string(image.width) + " x " +
                   std::to_string(image.height) + " (" + std::to_string(rgba.size()) + " bytes)");
    }
    return rgba;
}

// "#RRGGBB" or "#RRGGBBAA".
std::array<std::uint8_t, 4> parse_color(const std::string& text) {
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
    if (text.empty() || text[0] != '#' || (text.size() != 7 && text.size() != 9)) {
        throw Fail("bad colour " + text);
    }
    return {hex(1), hex(3), hex(5), text.size() == 9 ? hex(7) : std::uint8_t{255}};
}

std::string number(double value) {
    std::ostringstream out;
    out.precision(17);
    out << value;
    std::string text = out.str();
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

struct Page {
    std::string key;
    std::string brotli;
};

// Every *.html file of the folder, keyed "/<file name>", in byte order.
std::vector<Page> read_pages(const fs::path& folder, std::string_view app_url) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().extension() == ".html") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) throw Fail("no pages in " + folder.string());
    std::string app_literal = framework::json::string_literal(app_url);
    std::vector<Page> pages;
    for (const auto& file : files) {
        std::string html = read_file(file);
        for (auto at = html.find(app_url_placeholder); at != std::string::npos;
             at = html.find(app_url_placeholder, at + app_literal.size())) {
            html.replace(at, app_url_placeholder.size(), app_literal);
        }
        pages.push_back({"/" + file.filename().string(), brotli_compress(html)});
    }
    return pages;
}

struct Args {
    fs::path source_dir, output;
    std::string origin, pubkey;
};

Args parse_args(int argc, char** argv) {
    Args args;
    std::map<std::string, bool> seen;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (i + 1 >= argc) throw Fail("missing value for " + name);
        std::string value = argv[++i];
        if (name == "--source-dir") args.source_dir = value;
        else if (name == "--output") args.output = value;
        else if (name == "--origin") args.origin = value;
        else if (name == "--pubkey") args.pubkey = value;
        else throw Fail("unknown argument " + name);
        seen[name] = true;
    }
    for (const char* name : {"--source-dir", "--output", "--origin", "--pubkey"}) {
        if (!seen[name]) throw Fail(std::string("missing ") + name);
    }
    return args;
}

std::string generate(const Args& args) {
    using nlohmann::json;
    json config = json::parse(read_file(args.source_dir / "config" / "kestrova.json"));
    const json& window = config.at("mainWindow");
    const json& package = config.at("package");
    auto text = [](const json& object, const char* key) { return object.at(key).get<std::string>(); };

    std::vector<std::string> icons = config.at("bundle").at("icon").get<std::vector<std::string>>();
    if (icons.empty()) throw Fail("the bundle icon list is empty");
    std::vector<std::uint8_t> icon = decode_icon(args.source_dir / icons.front());

    std::string throttling = text(window, "backgroundThrottling");
    if (throttling != "disabled" && throttling != "suspend" && throttling != "throttle") {
        throw Fail("bad backgroundThrottling " + throttling);
    }
    auto color = parse_color(text(window, "backgroundColor"));
    std::string app_url = args.origin + "/";
    std::vector<Page> pages = read_pages(args.source_dir / "www", app_url);
    std::string version = text(config, "version");

    std::ostringstream out;
    out << "// Generated by kestrova-gen. Do not edit.\n"
           "#include \"lib/generated.hpp\"\n\n"
           "namespace kestrova::generated {\n"
           "namespace {\n"
           "template <std::size_t N>\n"
           "constexpr std::string_view sv(const char (&text)[N]) { return {text, N - 1}; }\n"
           "}  // namespace\n\n";

    auto define = [&](const char* name, std::string_view value) {
        out << "const std::string_view " << name << " = " << sv(value) << ";\n";
    };
    define("product_name", text(config, "productName"));
    define("version", version);
    define("identifier", text(config, "identifier"));
    define("pages_folder", text(config.at("build"), "pagesFolder"));
    out << "const std::string_view bundle_icons[] = {\n";
    for (const auto& name : icons) out << "    " << sv(name) << ",\n";
    out << "};\nconst std::size_t bundle_icon_count = " << icons.size() << ";\n";

    out << "const WindowRecordData main_window = {\n"
        << "    " << sv(text(window, "label")) << ",\n"
        << "    " << (window.at("create").get<bool>() ? "true" : "false") << ",\n"
        << "    " << sv(app_url) << ",\n"
        << "    " << sv(text(window, "title")) << ",\n"
        << "    " << number(window.at("width").get<double>()) << ", "
        << number(window.at("height").get<double>()) << ",\n"
        << "    " << number(window.at("minWidth").get<double>()) << ", "
        << number(window.at("minHeight").get<double>()) << ",\n"
        << "    {" << int(color[0]) << ", " << int(color[1]) << ", " << int(color[2]) << ", " << int(color[3])
        << "},\n"
        << "    " << sv(throttling) << ",\n};\n\n";

    define("service_origin", args.origin);
    define("updater_endpoint", args.origin + "/desktop/latest.json");
    define("updater_pubkey", args.pubkey);
    out << "\n";
    define("package_name", text(package, "name"));
    define("package_version", version);
    define("package_authors", text(package, "authors"));
    define("package_description", text(package, "description"));
    define("package_crate_name", text(package, "packageName"));

    out << "\nconst CompressedPage pages[] = {\n";
    for (const auto& page : pages) {
        out << "    {" << sv(page.key) << ",\n     " << sv(page.brotli) << "},\n";
    }
    out << "};\nconst std::size_t page_count = " << pages.size() << ";\n\n";

    out << "const std::uint8_t default_window_icon[" << icon_bytes << "] = {";
    for (std::size_t i = 0; i < icon.size(); ++i) {
        out << (i % 16 == 0 ? "\n    " : " ") << int(icon[i]) << ",";
    }
    out << "\n};\n\n}  // namespace kestrova::generated\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Args args = parse_args(argc, argv);
        std::string source = generate(args);
        // Written through a temporary file so that a failed run leaves no
        // half-written output behind for the next build to take as current.
        fs::path temporary = args.output;
        temporary += ".tmp";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << source;
            if (!out.flush()) throw Fail("cannot write " + temporary.string());
        }
        fs::rename(temporary, args.output);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "kestrova-gen: " << e.what() << "\n";
        return 1;
    }
}
