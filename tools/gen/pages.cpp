#include <algorithm>
#include <cstdint>
#include <vector>

#include <brotli/encode.h>

#include "framework/base/json.hpp"
#include "gen/steps.hpp"

namespace fs = std::filesystem;

namespace gen {

namespace {

// In www/index.html, replaced by the JSON string literal of the service
// origin followed by "/".
constexpr std::string_view app_url_placeholder = "__KESTROVA_APP_URL__";

std::string brotli_compress(std::string_view input) {
    // The buffer is sized to the encoder's worst-case bound. A zero bound is treated as failure.
    std::string out(BrotliEncoderMaxCompressedSize(input.size()), '\0');
    std::size_t size = out.size();
    if (out.empty() ||
        !BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, input.size(),
                               reinterpret_cast<const std::uint8_t*>(input.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        throw Fail("Brotli compression failed");
    }
    // Shrunk to the compressed size the encoder reported.
    out.resize(size);
    return out;
}

}  // namespace

// Every *.html file of www/, keyed "/<file name>", in byte order.
void emit_pages(const Inputs& in, std::ostream& out) {
    fs::path folder = in.source_dir / "www";
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().extension() == ".html") files.push_back(entry.path());
    // Sorting makes the output independent of the directory iteration order.
    std::sort(files.begin(), files.end());
    if (files.empty()) throw Fail("no pages in " + folder.string());
    // A quoted, escaped JSON string, so it can replace the placeholder inside script or attribute
    // text.
    std::string app_literal = framework::json::string_literal(in.origin + "/");

    out << "const CompressedPage pages[] = {\n";
    for (const auto& file : files) {
        std::string html = read_file(file);
        // The search resumes past the inserted text, so a placeholder inside the replacement is
        // never rescanned.
        for (auto at = html.find(app_url_placeholder); at != std::string::npos;
             at = html.find(app_url_placeholder, at + app_literal.size()))
            html.replace(at, app_url_placeholder.size(), app_literal);
        // For example, www/index.html gets the key "/index.html".
        out << "    {.key = " << sv("/" + file.filename().string()) << ",\n     .brotli = " << sv(brotli_compress(html))
            << "},\n";
    }
    out << "};\nconst std::size_t page_count = " << files.size() << ";\n\n";
}

}  // namespace gen
