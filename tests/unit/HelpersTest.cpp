/*
 * Exercises the foundation helpers with fixed inputs and expected outputs: Base64 both ways,
 * lenient and strict, upper-case MD5 hex, password hashing and checking against plain or hashed
 * stored text, the random generator, URI splitting and port checks, and path containment and mount
 * name checks. Each test calls the helpers directly and keeps no state between tests, apart from
 * the generator reached through its `instance()` accessor.
 */
#include <gtest/gtest.h>

#include "foundation/Base64.h"
#include "foundation/Md5.h"
#include "foundation/PasswordHash.h"
#include "foundation/PathUtil.h"
#include "foundation/RandomGenerator.h"
#include "foundation/URI.h"

TEST(Base64, Rfc4648VectorsBothWays) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(plain), encoded);
        EXPECT_EQ(base64Decode(encoded), plain);
    }
}

// Lenient decoding keeps what it got before the first character outside the alphabet: "Zm9vYg"
// needs no padding to give "foob", a space after "Zm9v" leaves "foo", and a leading '!' leaves
// nothing. The strict form instead reports failure for foreign characters and for a five-character
// input that ends part-way through a group.
TEST(Base64, LenientDecodeStopsAtFirstForeignCharacter) {
    EXPECT_EQ(base64Decode("Zm9vYg"), "foob");
    EXPECT_EQ(base64Decode("Zm9v Yg=="), "foo");
    EXPECT_EQ(base64Decode("!Zm9v"), "");
    std::string out;
    EXPECT_FALSE(base64DecodeStrict("!!!", out));
    EXPECT_FALSE(base64DecodeStrict("Zm9vY", out));
    EXPECT_TRUE(base64DecodeStrict("Zm9vYg==", out));
    EXPECT_EQ(out, "foob");
}

// The digest is written in upper-case hex, so a comparison with lower-case digests must fold the
// case first.
TEST(Md5, Rfc1321VectorsUpperCase) {
    EXPECT_EQ(md5Hex(""), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(md5Hex("abc"), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(md5Hex("message digest"), "F96B697D7CB7938D525A2F31AAF161D0");
}

// `verifyPassword` takes the stored text either as a hash made by `hashPasswordWithSalt` or as
// plain text compared whole, so that a one-character-short guess fails.
TEST(PasswordHash, ShapeAndVerification) {
    std::string hash = hashPasswordWithSalt("secret", "abcdefghijklmnopqrstuv", 1000);
    EXPECT_TRUE(verifyPassword(hash, "secret"));
    EXPECT_FALSE(verifyPassword(hash, "Secret"));
    EXPECT_TRUE(verifyPassword("plain", "plain"));
    EXPECT_FALSE(verifyPassword("plain", "plai"));
    // Empty stored text admits no one, even the empty password.
    EXPECT_FALSE(verifyPassword("", ""));
    // The hash of the empty text admits nobody, not even with the empty text.
    EXPECT_FALSE(verifyPassword(hashPasswordWithSalt("", "abcdefghijklmnopqrstuv", 1000), ""));
    // Text shaped like a hash but not a valid one admits nothing, not even its own last field
    // given as a password.
    EXPECT_FALSE(verifyPassword("pbkdf2_sha256$x$y", "y"));
}

TEST(RandomGenerator, DrawsDiffer) {
    // Both draws come from the one object that `instance()` returns.
    auto& r = RandomGenerator::instance();
    EXPECT_NE(r.next(), r.next());
}

// The port comes back as text and the path keeps its percent escapes undecoded. The query is given
// without its '?' and without the fragment.
TEST(URI, Components) {
    URI u("http://user:pw@h:8000/live/a%20b?x=1#frag");
    ASSERT_TRUE(u.valid());
    EXPECT_EQ(u.scheme(), "http");
    EXPECT_EQ(u.userInfo(), "user:pw");
    EXPECT_EQ(u.host(), "h");
    EXPECT_EQ(u.port(), "8000");
    EXPECT_EQ(u.path(), "/live/a%20b");
    EXPECT_EQ(u.query(), "x=1");
    // A bare host has an empty port and an empty path, while a trailing slash gives the path "/".
    URI bare("http://h");
    ASSERT_TRUE(bare.valid());
    EXPECT_EQ(bare.port(), "");
    EXPECT_EQ(bare.path(), "");
    EXPECT_EQ(URI("http://h/").path(), "/");
    // The brackets around an IPv6 literal are not part of the host.
    EXPECT_EQ(URI("http://[::1]:80/x").host(), "::1");
    EXPECT_FALSE(URI("ht tp://bad").valid());
}

// A port no connection can be made to is no port: what is fetched from such a URL fails at
// every try.
TEST(URI, UsablePorts) {
    // An empty port after ':' counts as usable, and a leading zero is allowed ("08000" is 8000).
    // Zero in any spelling ("0", "00") is unusable, as is anything above 65535, including a digit
    // string far too long for any integer type.
    const std::pair<const char*, bool> cases[] = {
        {"http://h/", true},
        {"http://h:/", true},
        {"http://h:1/", true},
        {"http://h:65535/", true},
        {"http://h:08000/", true},
        {"http://[::1]:80/", true},
        {"http://h:0/", false},
        {"http://h:00/", false},
        {"http://h:65536/", false},
        {"http://h:99999/", false},
        {"http://h:123456789012345678901234/", false},
    };
    for (const auto& [url, usable] : cases) {
        URI uri(url);
        ASSERT_TRUE(uri.valid()) << url;
        EXPECT_EQ(uri.hasUsablePort(), usable) << url;
    }
}

// Containment works on whole path elements: "/srv/wwwdata" shares the prefix "/srv/www" but is not
// inside it. An empty base contains nothing, and `joinUnderRoot` gives an empty path both when
// ".." would lead out of the root and when the root is empty.
TEST(PathUtil, WholeElementsAndEmptyBase) {
    EXPECT_TRUE(isPathInside("/srv/www", "/srv/www"));
    EXPECT_TRUE(isPathInside("/srv/www/a/b", "/srv/www"));
    EXPECT_FALSE(isPathInside("/srv/wwwdata/a", "/srv/www"));
    EXPECT_FALSE(isPathInside("/srv/www", ""));
    EXPECT_EQ(joinUnderRoot("/srv/www", "/index.html"),
              std::filesystem::path("/srv/www/index.html"));
    EXPECT_TRUE(joinUnderRoot("/srv/www", "/../etc/passwd").empty());
    EXPECT_TRUE(joinUnderRoot("", "/x").empty());
}

TEST(PathUtil, MountNames) {
    // The literal is split after "\xa4" because a hex escape goes on through every following hex
    // digit, so "\xa4d" would be one escape.
    for (const char* good : {"/live", "/a/b", "/*", "/live.mp3",
                             "/r\xc3\xa4"
                             "dio",
                             "/a-b_c~"}) {
        EXPECT_TRUE(isValidMountName(good)) << good;
    }
    // Rejected: empty, a lone '/', no leading slash, a trailing or doubled slash, "." or ".."
    // elements, whitespace, DEL, and a CR LF pair.
    for (const char* bad :
         {"", "/", "live", "/a/", "//a", "/a//b", "/.", "/..", "/a/../b", "/a/./b", "/a b", "/a\tb",
          "/a\x7f"
          "",
          "/a\r\nX: y"}) {
        EXPECT_FALSE(isValidMountName(bad)) << bad;
    }
}
