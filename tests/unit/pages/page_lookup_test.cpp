// Lookup of built-in pages by the path of a built-in page URL, over small
// tables of pages compressed here.
#include <cstdint>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "lib/pages.hpp"

namespace {

std::string compress(const std::string& text) {
    std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// Owns the compressed bytes that a table's entries point into.
struct Fixture {
    std::vector<std::pair<std::string, std::string>> stored;  // key, brotli
    std::vector<kestrova::generated::CompressedPage> entries;

    explicit Fixture(std::vector<std::pair<std::string, std::string>> pages) : stored(std::move(pages)) {
        for (auto& [key, brotli] : stored) entries.push_back({key, brotli});
    }
    kestrova::PageTable table() const { return entries; }
};

Fixture pages_of(const std::vector<std::pair<std::string, std::string>>& plain) {
    std::vector<std::pair<std::string, std::string>> compressed;
    for (const auto& [key, text] : plain) compressed.emplace_back(key, compress(text));
    return Fixture(std::move(compressed));
}

const Fixture& site() {
    static const Fixture fixture = pages_of({
        {"/index.html", "offline"},
        {"/meeting-toast.html", "toast"},
        {"/guide/index.html", "guide"},
        {"/\xC3\xBC.html", "u-umlaut"},
        {"/\xEF\xBF\xBD.html", "replacement"},
    });
    return fixture;
}

struct LookupCase {
    const char* path;
    const char* page;
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.path << " -> " << c.page; }

class PageLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(PageLookup, FindsThePageForThePath) {
    auto page = kestrova::lookup_page(site().table(), GetParam().path);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(*page, GetParam().page);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PageLookup,
    testing::Values(
        LookupCase{"/index.html", "offline"},
        LookupCase{"/", "offline"},
        LookupCase{"", "offline"},
        LookupCase{"/meeting-toast.html", "toast"},
        LookupCase{"meeting-toast.html", "toast"},
        LookupCase{"/meeting-toast", "toast"},
        LookupCase{"/meeting-toast/", "toast"},
        LookupCase{"/meeting-toast.html/", "toast"},
        LookupCase{"//meeting-toast.html", "toast"},
        LookupCase{"/%6Deeting-toast.html", "toast"},
        LookupCase{"/%6deeting-toast", "toast"},
        // Only one trailing "/" is dropped.
        LookupCase{"/meeting-toast//", "offline"},
        // Keys compare byte for byte.
        LookupCase{"/Meeting-Toast.html", "offline"},
        LookupCase{"/meeting-toast.htm", "offline"},
        LookupCase{"/unknown", "offline"},
        LookupCase{"/unknown/page.html", "offline"},
        LookupCase{"/index", "offline"},
        // A folder name finds its index page.
        LookupCase{"/guide", "guide"},
        LookupCase{"/guide/", "guide"},
        // Percent-escapes decode to UTF-8; bytes that are not UTF-8 become
        // one U+FFFD per maximal invalid part.
        LookupCase{"/%C3%BC.html", "u-umlaut"},
        LookupCase{"/%c3%bc", "u-umlaut"},
        LookupCase{"/%FF.html", "replacement"},
        LookupCase{"/%C3.html", "replacement"},
        LookupCase{"/%E2%82.html", "replacement"},
        LookupCase{"/%ED%A0%80.html", "offline"},  // a surrogate: three U+FFFD
        LookupCase{"/%E2%82%FF.html", "offline"},  // two U+FFFD
        // A "%" that does not start an escape stays as it is.
        LookupCase{"/%", "offline"},
        LookupCase{"/%zz", "offline"},
        LookupCase{"/meeting-toast%2", "offline"}));

TEST(PageKeys, TriesTheNameThenHtmlThenFolderIndexThenTheOfflinePage) {
    EXPECT_EQ(kestrova::page_keys("/docs/intro/"),
              (std::vector<std::string>{"/docs/intro", "/docs/intro.html", "/docs/intro/index.html",
                                        "/index.html"}));
    EXPECT_EQ(kestrova::page_keys("%2Fa%20b"),
              (std::vector<std::string>{"/a b", "/a b.html", "/a b/index.html", "/index.html"}));
}

// A stored page that does not expand counts as absent.
TEST(PageLookup, CorruptPageCountsAsAbsent) {
    std::string toast = compress(std::string(5000, 'x') + "toast");
    struct Corrupt {
        const char* what;
        std::string brotli;
    };
    const std::vector<Corrupt> corrupt = {
        {"garbage", "not brotli at all, not brotli at all"},
        {"truncated", toast.substr(0, toast.size() / 2)},
        {"trailing bytes", toast + "extra"},
        {"empty", ""},
    };
    for (const auto& bad : corrupt) {
        SCOPED_TRACE(bad.what);
        Fixture fixture({{"/index.html", compress("offline")}, {"/meeting-toast.html", bad.brotli}});
        EXPECT_EQ(kestrova::lookup_page(fixture.table(), "/meeting-toast.html"), "offline");
        EXPECT_EQ(kestrova::expand_page(bad.brotli), std::nullopt);

        Fixture broken({{"/index.html", bad.brotli}});
        EXPECT_EQ(kestrova::lookup_page(broken.table(), "/"), std::nullopt);
    }
}

TEST(ExpandPage, ExpandsPagesLargerThanOneBuffer) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919) + (i % 13 == 0 ? "\n" : " ");
    ASSERT_GT(text.size(), 100000u);
    EXPECT_EQ(kestrova::expand_page(compress(text)), text);
}

TEST(PageSource, ServesTheTableWithoutPolicyHashes) {
    framework::PageSource source = kestrova::page_source(site().table());
    source.setup();
    EXPECT_EQ(source.list(), (std::vector<std::string>{"/index.html", "/meeting-toast.html", "/guide/index.html",
                                                       "/\xC3\xBC.html", "/\xEF\xBF\xBD.html"}));
    EXPECT_EQ(source.lookup("/meeting-toast"), "toast");
    EXPECT_EQ(source.lookup("/nowhere"), "offline");
    EXPECT_TRUE(source.csp_hashes().empty());
}

}  // namespace
