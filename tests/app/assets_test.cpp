/*
 * Tests the embedded splash assets against their files in the source tree: three Brotli streams
 * that decode to those files, the icon stored raw, and an indicator page with no active content.
 * The lookup cases pin serve_asset's path handling: stripping the query and fragment, dropping one
 * trailing slash, percent-decoding, the extension and folder-index fallbacks, and index.html for
 * anything unmatched. Fixture tables built from the real streams show that a corrupt entry counts
 * as missing, that fallbacks go name, then ".html", then folder index, and that a corrupt index
 * leaves unmatched paths unserved.
 */
#include "app/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quorvane {
namespace {

// A file that fails to open is recorded as a test failure but still yields an empty string, so the
// comparison that follows fails with a visible diff.
std::string source_file(const std::string& relative) {
    std::ifstream in(std::filesystem::path(QUORVANE_SOURCE_DIR) / relative, std::ios::binary);
    EXPECT_TRUE(in) << relative;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// After ADD_FAILURE a static empty asset is returned so callers keep running; its empty stream
// then fails their own assertions.
const EmbeddedAsset& embedded(std::string_view key) {
    for (const EmbeddedAsset& asset : embedded_assets()) {
        if (asset.key == key) return asset;
    }
    ADD_FAILURE() << "no embedded " << key;
    static const EmbeddedAsset none{};
    return none;
}

TEST(EmbeddedAssets, TableHoldsTheThreeFilesAsBrotliStreamsWithA4MiBWindow) {
    ASSERT_EQ(embedded_assets().size(), 3u);
    for (std::string_view key : {"/index.html", "/indicator.html", "/mark.png"}) {
        const auto stream = embedded(key).brotli;
        ASSERT_FALSE(stream.empty()) << key;
        // The lowest bits of a stream code its window: a 1, then 3 bits of 22 - 17.
        EXPECT_EQ(stream[0] & 0x0f, 0x0b) << key;
        auto bytes = brotli_decompress(stream);
        ASSERT_TRUE(bytes) << key;
        // Each key maps to the file of the same name under splash/.
        EXPECT_EQ(*bytes, source_file(std::string("splash") + std::string(key)));
    }
}

TEST(EmbeddedAssets, IconIsTheIcoFileUncompressed) {
    const auto icon = embedded_icon_ico();
    EXPECT_EQ(std::string(icon.begin(), icon.end()), source_file("icons/icon.ico"));
}

// The hidden indicator window lives as long as the process: its page runs nothing and asks
// nothing of the service, and says how to stop it.
TEST(EmbeddedAssets, IndicatorPageIsStaticAndNamesTheStopKey) {
    // The page is searched for scripts, timers, network addresses, meta refreshes and frames, none
    // of which may appear.
    auto served = serve_asset("/indicator.html");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->content_type, "text/html");
    const std::string& page = served->bytes;
    EXPECT_NE(page.find("Ctrl+Alt+End"), std::string::npos);
    EXPECT_NE(page.find("src=\"mark.png\""), std::string::npos);
    for (std::string_view active : {"<script", "fetch(", "setTimeout", "setInterval",
                                    "http:", "127.0.0.1", "<meta http-equiv", "<iframe"}) {
        EXPECT_EQ(page.find(active), std::string::npos) << active;
    }
}

struct LookupCase {
    std::string path;
    std::string expected_file;  // empty: not found
};

// Keys match exactly and no dot segments are resolved, so "/Indicator.html", "/../mark.png" and
// "/splash/mark.png" all fall back to index.html.
TEST(ServeAsset, LookupOfTheEmbeddedTable) {
    const std::string index = "splash/index.html";
    const std::string mark = "splash/mark.png";
    const std::string indicator = "splash/indicator.html";
    const LookupCase cases[] = {
        {"/", index},
        {"", index},
        {"index", index},
        {"/index", index},
        {"index.html", index},
        {"/index.html", index},
        {"/index.html/", index},
        {"/indicator.html", indicator},
        {"indicator.html", indicator},
        {"/indicator", indicator},
        {"/indicator.html/", indicator},
        {"/indicator.html?v=2", indicator},
        {"/Indicator.html", index},
        {"/mark.png", mark},
        {"mark.png", mark},
        {"/mark.png/", mark},
        {"/mark.png//", index},  // only one trailing slash is dropped
        {"/mark", index},        // no "mark.html" and no "mark/index.html"
        {"/MARK.PNG", index},    // keys match exactly
        {"/mark%2Epng", mark},
        {"/mark%2epng", mark},
        {"/%6Dark.png", mark},
        {"/%2Fmark.png", index},  // "//mark.png" after decoding
        {"/mark.png%00", index},
        {"/%FF", index},
        {"/mark%FF.png", index},
        {"/%G1", index},
        {"/mark.png%", index},
        {"/mark.png%2", index},
        {"/mark.png?v=1", mark},
        {"/mark.png#top", mark},
        {"/?a=b", index},
        {"/mark.png/?x", mark},
        {"/../mark.png", index},
        {"/splash/mark.png", index},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.path);
        auto served = serve_asset(c.path);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->bytes, source_file(c.expected_file));
        // The content type follows the file actually served, so a fallback to index.html reports
        // text/html.
        EXPECT_EQ(served->content_type, c.expected_file == mark ? "image/png" : "text/html");
    }
}

// "%%41" keeps the first '%' because "%4" is not followed by a second hex digit, then decodes
// "%41" to 'A'.
TEST(PercentDecode, InvalidUtf8BecomesReplacementAndMalformedEscapesStay) {
    const std::pair<std::string, std::string> cases[] = {
        {"mark%2Epng", "mark.png"},
        {"%41%42c", "ABc"},
        {"%FF", "\xEF\xBF\xBD"},
        {"a%C3%A5b",
         "a\xC3\xA5"
         "b"},                        // U+00E5 kept
        {"%C3", "\xEF\xBF\xBD"},      // truncated sequence
        {"%C3%28", "\xEF\xBF\xBD("},  // bad continuation: only the lead is replaced
        {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
        {"%E2%82", "\xEF\xBF\xBD"},  // one maximal subpart, one replacement
        {"%G1", "%G1"},
        {"%", "%"},
        {"%4", "%4"},
        {"100%", "100%"},
        {"%%41", "%A"},
        {"\xFF", "\xEF\xBF\xBD"},  // raw bytes are read the same way
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(percent_decode_lossy(input), expected) << input;
    }
}

TEST(ContentType, ByExtension) {
    EXPECT_EQ(content_type_for("index.html"), "text/html");
    EXPECT_EQ(content_type_for("mark.png"), "image/png");
    EXPECT_EQ(content_type_for("app.js"), "text/javascript");
    EXPECT_EQ(content_type_for("style.css"), "text/css");
    EXPECT_EQ(content_type_for("data.bin"), "application/octet-stream");
    EXPECT_EQ(content_type_for("html"), "application/octet-stream");
}

// Fixture tables reuse the real streams; corrupt ones are cut or altered copies.
class FixtureTable : public ::testing::Test {
  protected:
    // Members initialise in declaration order, which lets truncated_mark and index_with_trailer
    // read the streams declared above them.
    std::span<const std::uint8_t> index_stream = embedded("/index.html").brotli;
    std::span<const std::uint8_t> mark_stream = embedded("/mark.png").brotli;
    // Drops the last half, rounded down: a 1001-byte stream keeps 1001 - 500 = 501 bytes.
    std::vector<std::uint8_t> truncated_mark{mark_stream.begin(),
                                             mark_stream.end() - mark_stream.size() / 2};
    std::vector<std::uint8_t> garbage{0xde, 0xad, 0xbe, 0xef, 0x00, 0x11, 0x22};
    // A valid stream with one extra byte after its end must also count as corrupt.
    std::vector<std::uint8_t> index_with_trailer = [this] {
        std::vector<std::uint8_t> bytes(index_stream.begin(), index_stream.end());
        bytes.push_back(0x00);
        return bytes;
    }();
};

TEST_F(FixtureTable, CorruptStreamCountsAsMissingAndFallsThrough) {
    const EmbeddedAsset table[] = {
        {"/index.html", index_stream},     {"/mark.png", truncated_mark}, {"/docs.html", garbage},
        {"/docs/index.html", mark_stream}, {"/about.html", mark_stream},
    };
    const std::string index = source_file("splash/index.html");
    const std::string mark = source_file("splash/mark.png");

    // "/mark.png" is truncated, so the lookup treats it as missing and serves index.html.
    auto served = serve_asset_from(table, "/mark.png");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->bytes, index);
    EXPECT_EQ(served->content_type, "text/html");

    // "docs" → "docs.html" is corrupt → "docs/index.html"; its type follows its name.
    served = serve_asset_from(table, "/docs");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->bytes, mark);
    EXPECT_EQ(served->content_type, "text/html");

    // The trailing slash is dropped, then "/about" finds "/about.html".
    served = serve_asset_from(table, "/about/");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->bytes, mark);
}

// "/guide" takes "guide.html" before the folder index; "/both" takes the exact name first, and
// with no extension its type is application/octet-stream.
TEST_F(FixtureTable, FallbackOrderIsNameThenHtmlThenFolderIndex) {
    // Every candidate is valid and each holds other bytes, so only the order decides.
    const EmbeddedAsset table[] = {
        {"/index.html", index_stream},       {"/guide.html", mark_stream},
        {"/guide/index.html", index_stream}, {"/both", mark_stream},
        {"/both.html", index_stream},
    };
    const std::string index = source_file("splash/index.html");
    const std::string mark = source_file("splash/mark.png");
    struct Case {
        std::string_view path, expected_bytes, expected_type;
    };
    const Case cases[] = {
        {"/guide", mark, "text/html"},
        {"/guide/index.html", index, "text/html"},
        {"/both", mark, "application/octet-stream"},
    };
    for (const auto& c : cases) {
        auto served = serve_asset_from(table, c.path);
        ASSERT_TRUE(served) << c.path;
        EXPECT_EQ(served->bytes, c.expected_bytes) << c.path;
        EXPECT_EQ(served->content_type, c.expected_type) << c.path;
    }
}

// Garbage, a valid stream with a trailing byte, and an empty stream all make the index unusable:
// unmatched paths then return nothing, while exact matches are still served.
TEST_F(FixtureTable, CorruptIndexLeavesEveryOtherNameNotFound) {
    for (const auto& stream :
         {std::span<const std::uint8_t>(garbage), std::span<const std::uint8_t>(index_with_trailer),
          std::span<const std::uint8_t>()}) {
        const EmbeddedAsset table[] = {{"/index.html", stream}, {"/mark.png", mark_stream}};
        EXPECT_FALSE(serve_asset_from(table, "/"));
        EXPECT_FALSE(serve_asset_from(table, "/indicator.html"));
        auto served = serve_asset_from(table, "/mark.png");
        ASSERT_TRUE(served);
        EXPECT_EQ(served->bytes, source_file("splash/mark.png"));
    }
    // An empty table serves nothing, not even "/".
    EXPECT_FALSE(serve_asset_from({}, "/"));
}

// The cap is an inclusive maximum: a cap equal to the decoded size succeeds, one byte less fails.
TEST(BrotliDecompress, SizeCapRejectsLargerOutput) {
    const auto stream = embedded("/mark.png").brotli;
    const std::size_t size = source_file("splash/mark.png").size();
    EXPECT_TRUE(brotli_decompress(stream, size));
    EXPECT_FALSE(brotli_decompress(stream, size - 1));
}

}  // namespace
}  // namespace quorvane
