/*
 * Tests signature checking of an installer against minisign signature files made by the fixture's
 * key tool. The fixture writes fixed pseudo-random installer bytes to a file; the tool signs that
 * file, and `verify` checks the in-memory copy of the bytes against the signature, the key and an
 * announced version. Tests cover signatures that must pass, version mismatches, a foreign key,
 * changed bytes and comments, decoding error messages, and edits to single lines of the decoded
 * signature file. `edited` and `edit_line` decode the base64 signature file, change it, and encode
 * it again.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "update/base64.h"
#include "update/update_fixtures.h"

namespace quorvane {
namespace {

using testing::MinisignKeys;
using testing::TempFolder;

// The fixed seed gives every run the same bytes, so the signed file and the checks stay
// repeatable; each byte keeps the low 8 bits of one draw.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::mt19937 random(12345);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Rewrites the decoded signature file with `edit`, then encodes it again.
template <class Edit>
std::string edited(const std::string& signature_b64, Edit edit) {
    // The input must decode, since the result is dereferenced without a check.
    auto text = *decode_base64(signature_b64);
    edit(text);
    return encode_base64(text);
}

class Minisign : public ::testing::Test {
  protected:
    TempFolder folder;
    // Keys made under another name in the same folder, as "b" in RejectsAnotherKey, sign with a
    // different key.
    MinisignKeys keys{folder.path(), "a"};
    std::vector<std::uint8_t> installer = random_bytes(200'000);
    std::filesystem::path file = folder.path() / "installer.exe";

    // Only the file on disk is signed; tests that change `installer` afterwards make the checked
    // bytes differ from the signed ones.
    void SetUp() override { testing::write_text(file, as_text(installer)); }

    // The default version matches the one most tests put in the signed comment.
    Result<void> verify(const std::string& signature, std::string_view version = "0.1.33") {
        return verify_signature(installer, signature, keys.pubkey_b64(), version);
    }
};

TEST_F(Minisign, AcceptsSignaturesMadeByTheTool) {
    EXPECT_TRUE(verify(keys.sign(file, "version:0.1.33")));
    EXPECT_TRUE(verify(keys.sign(file, "version:v0.1.33")));
    EXPECT_TRUE(verify(keys.sign(file, "timestamp:1700000000\tfile:installer.exe")));
    EXPECT_TRUE(
        verify(keys.sign(file, "timestamp:1700000000\tversion:0.1.33\tfile:installer.exe")));
    // Legacy signatures pass too, with or without a version part.
    EXPECT_TRUE(verify(keys.sign(file, "timestamp:1\tfile:x", /*legacy=*/true)));
    EXPECT_TRUE(verify(keys.sign(file, "version:0.1.33", /*legacy=*/true)));
    // A part that only contains "version:" elsewhere does not count.
    EXPECT_TRUE(verify(keys.sign(file, "note:version:0.1.34")));
}

TEST_F(Minisign, TheSignedVersionMustNameTheRelease) {
    auto message = [](const char* signed_version) {
        return std::string("The update was signed for version ") + signed_version +
               " but the update endpoint announced version 0.1.33. The endpoint response may "
               "have been tampered with to force installing a different release.";
    };
    struct Case {
        const char* comment;
        const char* signed_version;
    };
    // Each case names the version the message must report: the first version part wins, and a
    // build or prerelease suffix or an empty version does not match 0.1.33.
    for (const Case& c : {Case{"timestamp:1\tversion:0.1.34\tfile:installer.exe", "0.1.34"},
                          Case{"version:0.1.33+build.1", "0.1.33+build.1"},
                          Case{"version:0.1.33-beta.1", "0.1.33-beta.1"}, Case{"version:", ""},
                          Case{"version:latest\tversion:0.1.33", "latest"}}) {
        auto result = verify(keys.sign(file, c.comment));
        ASSERT_FALSE(result) << c.comment;
        EXPECT_EQ(result.error(), message(c.signed_version));
    }
    // Texts that are no semantic versions must be identical.
    EXPECT_TRUE(verify(keys.sign(file, "version:latest"), "latest"));
    // The comparison is exact, so a change of letter case fails.
    EXPECT_FALSE(verify(keys.sign(file, "version:latest"), "Latest"));
}

TEST_F(Minisign, RejectsAnotherKey) {
    MinisignKeys other(folder.path(), "b");
    auto result = verify_signature(installer, other.sign(file, "version:0.1.33"), keys.pubkey_b64(),
                                   "0.1.33");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "The signature was created with a different key than the one provided");
}

TEST_F(Minisign, RejectsAChangedByteInEitherFormat) {
    for (bool legacy : {false, true}) {
        auto signature = keys.sign(file, "version:0.1.33", legacy);
        // The bit is flipped back right after the check, so the appended-byte check and the final
        // passing check start from the signed bytes.
        installer[123'456] ^= 0x01;
        auto result = verify(signature);
        installer[123'456] ^= 0x01;
        ASSERT_FALSE(result) << legacy;
        EXPECT_EQ(result.error(), "The signature verification failed");
        installer.push_back(0);
        EXPECT_FALSE(verify(signature));
        installer.pop_back();
        EXPECT_TRUE(verify(signature));
    }
}

TEST_F(Minisign, RejectsAChangedTrustedComment) {
    auto signature = keys.sign(file, "timestamp:1\tfile:installer.exe");
    auto changed = edited(signature, [](std::string& text) {
        // 11 is the length of "timestamp:1", so only that part is replaced.
        auto pos = text.find("timestamp:1");
        text.replace(pos, 11, "timestamp:2");
    });
    auto result = verify(changed);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The signature verification failed");
    // Giving the comment a version does not help either.
    auto versioned = edited(signature, [](std::string& text) {
        auto pos = text.find("timestamp:1");
        text.replace(pos, 11, "version:0.1.33");
    });
    EXPECT_EQ(verify(versioned).error(), "The signature verification failed");
}

TEST_F(Minisign, DecodingFailuresAndTheirMessages) {
    auto signature = keys.sign(file, "version:0.1.33");
    // The messages come from base64 decoding: "abc" and the signature cut by one character fail on
    // padding, "a" on its length.
    EXPECT_EQ(verify("abc").error(), "Invalid padding");
    EXPECT_EQ(verify(signature.substr(0, signature.size() - 1)).error(), "Invalid padding");
    EXPECT_EQ(verify("ab$d").error(), "Invalid symbol '$', offset 2.");
    EXPECT_EQ(verify("a").error(), "Invalid input length.");
    // A trailing newline is reported at an offset equal to the signature's length, the first byte
    // past it.
    EXPECT_EQ(verify(signature + "\n").error(),
              "Invalid symbol byte 0x0a, offset " + std::to_string(signature.size()) + ".");
    EXPECT_EQ(verify(encode_base64("hello")).error(), "Invalid encoding in minisign data");
    EXPECT_EQ(verify("").error(), "Invalid encoding in minisign data");

    // This decodes as base64 but its comment is not UTF-8; the message must quote the whole
    // encoded input in backticks and mention the .sig file.
    auto not_utf8 = encode_base64("untrusted comment: \xFF\xFE\nRWQ=\n");
    auto message = verify(not_utf8).error();
    EXPECT_NE(message.find("`" + not_utf8 + "`"), std::string::npos) << message;
    EXPECT_NE(message.find("UTF-8"), std::string::npos) << message;
    EXPECT_NE(message.find(".sig file"), std::string::npos) << message;
    EXPECT_NE(message.find("packaged"), std::string::npos) << message;

    auto bad_key = verify_signature(installer, signature, "not base64!", "0.1.33");
    // Offset 3 is the space after "not" in the key text.
    EXPECT_EQ(bad_key.error(), "Invalid symbol ' ', offset 3.");
    auto short_key = verify_signature(installer, signature,
                                      encode_base64("untrusted comment: x\nRWQ=\n"), "0.1.33");
    EXPECT_EQ(short_key.error(), "Invalid encoding in minisign data");
}

// Edits of one line of a decoded signature file, the signature line decoded as well.
void edit_line(std::string& text, std::size_t index, const std::function<void(std::string&)>& edit,
               bool decoded = false) {
    // Index 0 is the first line; each pass moves past one more newline.
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
    auto end = text.find('\n', start);
    // When no newline follows, `end` is npos, so the line and its replacement run to the end of
    // the text.
    auto line = text.substr(start, end - start);
    if (decoded) {
        line = *decode_base64(line);
        edit(line);
        line = encode_base64(line);
    } else {
        edit(line);
    }
    text.replace(start, end - start, line);
}

TEST_F(Minisign, EditedSignatureFiles) {
    using Edit = std::function<void(std::string&)>;
    Edit algorithm_x = [](std::string& t) {
        edit_line(
            t, 1, [](std::string& l) { l[1] = 'x'; }, true);
    };
    Edit no_trusted_prefix = [](std::string& t) {
        // 17 is the length of "trusted comment: ", replaced here by a prefix that no longer
        // matches.
        edit_line(t, 2, [](std::string& l) { l.replace(0, 17, "trusted_comment: "); });
    };
    Edit short_global = [](std::string& t) {
        // The global signature line is cut to 84 characters.
        edit_line(t, 3, [](std::string& l) { l = l.substr(0, 84); });
    };
    struct Case {
        const char* what;
        bool legacy;
        std::vector<Edit> edits;
        const char* message;
    };
    // Where an algorithm edit is combined with a broken line, the decoding error is the one
    // reported.
    const Case cases[] = {
        {"other algorithm", false, {algorithm_x}, "Unexpected signature algorithm"},
        {"third line without its prefix",
         false,
         {no_trusted_prefix},
         "Invalid encoding in minisign data"},
        {"other algorithm and no prefix",
         false,
         {algorithm_x, no_trusted_prefix},
         "Invalid encoding in minisign data"},
        {"other algorithm and a short global signature",
         false,
         {algorithm_x, short_global},
         "Invalid encoding in minisign data"},
        {"prehashed relabelled as legacy",
         false,
         {[](std::string& t) {
             // Switching the decoded byte between the two format letters still decodes, but the
             // signature no longer verifies.
             edit_line(
                 t, 1, [](std::string& l) { l[1] = 'd'; }, true);
         }},
         "The signature verification failed"},
        {"legacy relabelled as prehashed",
         true,
         {[](std::string& t) {
             edit_line(
                 t, 1, [](std::string& l) { l[1] = 'D'; }, true);
         }},
         "The signature verification failed"},
    };
    for (const auto& c : cases) {
        auto signature = keys.sign(file, "version:0.1.33", c.legacy);
        // Checking the unedited signature first ties each failure to the edits.
        ASSERT_TRUE(verify(signature)) << c.what;
        auto changed = edited(signature, [&](std::string& text) {
            for (const auto& edit : c.edits) edit(text);
        });
        auto result = verify(changed);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), c.message) << c.what;
    }
}

TEST_F(Minisign, RejectsAKeyOfAnotherAlgorithm) {
    auto signature = keys.sign(file, "version:0.1.33");
    auto key_text = *decode_base64(keys.pubkey_b64());
    edit_line(
        key_text, 1, [](std::string& l) { l[0] = 'X'; }, true);
    EXPECT_EQ(verify_signature(installer, signature, encode_base64(key_text), "0.1.33").error(),
              "This signature algorithm is not supported by this implementation");
    // The signature file is decoded before the key's algorithm is looked at.
    auto broken = edited(signature, [](std::string& text) {
        edit_line(text, 2, [](std::string& l) { l.replace(0, 17, "trusted_comment: "); });
    });
    EXPECT_EQ(verify_signature(installer, broken, encode_base64(key_text), "0.1.33").error(),
              "Invalid encoding in minisign data");
}

TEST(MinisignKey, TheShippedPublicKeyDecodes) {
    // The path is built by joining the source-folder macro with the literal at compile time.
    auto config = testing::read_text(QUORVANE_SOURCE_DIR "/shell.conf.json");
    auto pubkey = nlohmann::json::parse(config)["plugins"]["updater"]["pubkey"].get<std::string>();
    // The shipped key must be 152 characters long and must decode.
    EXPECT_EQ(pubkey.size(), 152u);
    EXPECT_TRUE(decode_minisign_public_key(pubkey)) << decode_minisign_public_key(pubkey).error();
}

TEST(MinisignKey, SignedVersionIsTheFirstVersionPart) {
    EXPECT_EQ(signed_version("a\tversion:1\tversion:2"), "1");
    EXPECT_EQ(signed_version("version:"), "");
    // The part must start with "version:", so a leading space gives no version.
    EXPECT_EQ(signed_version(" version:1"), std::nullopt);
    EXPECT_EQ(signed_version("timestamp:1\tfile:x"), std::nullopt);
}

}  // namespace
}  // namespace quorvane
