// The header-block readers, the credential decoding, the nesting pre-scan and the reply bytes
// of the HTTP server, each on its own.
#include "rpc/http/http_json_depth.h"
#include "rpc/http/http_reply.h"
#include "rpc/http/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/base64.h"

namespace brivane::rpc {
namespace {

// The last header line gets no CRLF and no blank line follows, so the readers under test must
// accept a line that runs to the end of the block.
std::string Block(const std::string& header_lines) { return "POST / HTTP/1.1\r\n" + header_lines; }

std::string B64(const std::string& text) {
    return util::Base64Encode(std::vector<uint8_t>(text.begin(), text.end()));
}

// The name matches in two spellings, Content-Type and content-type. The value is compared without
// regard to case, up to the first semicolon and with blanks and tabs trimmed.
TEST(HttpRequestTest, ContentTypeNamesValuesAndFirstLineOnly) {
    struct Case {
        std::string lines;
        bool json;
    };
    const std::vector<Case> cases = {
        {"Content-Type: application/json", true},
        {"content-type: application/json", true},
        {"Content-Type:application/json", true},
        {"Content-Type: Application/JSON; charset=utf-8", true},
        {"Content-Type: \t application/json \t", true},
        {"Content-Type: application/json ;x", true},
        {"Host: a\r\nContent-Type: application/json\r\nX: y", true},
        {"Content-type: application/json", false},
        {"CONTENT-TYPE: application/json", false},
        {" Content-Type: application/json", false},
        {"Content-Type: application/json-rpc", false},
        {"Content-Type: text/plain", false},
        {"Content-Type: ", false},
        {"Content-Type: ;application/json", false},
        {"Host: a", false},
        // Only the first Content-Type line counts.
        {"Content-Type: text/plain\r\nContent-Type: application/json", false},
        {"Content-Type: application/json\r\nContent-Type: text/plain", true},
        // A lone LF does not end a line: the value runs on.
        {"Content-Type: application/json\nX: y", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HasJsonContentType(Block(c.lines)), c.json) << c.lines;
    }
}

// The number may have leading blanks and a sign and ends at the first non-digit, so 12abc gives
// 12. A missing line, no digits or a value beyond int gives -1: 2147483647 is kept, 2147483648 is
// not. A declared -3 comes back unchanged, so a caller has to treat any negative result as no
// usable length.
TEST(HttpRequestTest, ContentLengthReadsLikeStoi) {
    struct Case {
        std::string lines;
        int value;
    };
    const std::vector<Case> cases = {
        {"Content-Length: 5", 5},
        {"content-length: 7", 7},
        {"Content-Length:12", 12},
        {"Content-Length:   +5", 5},
        {"Content-Length: -3", -3},
        {"Content-Length: 12abc", 12},
        {"Content-Length: 0", 0},
        {"Content-Length: 2147483647", 2147483647},
        {"Content-Length: 2147483648", -1},
        {"Content-Length: 99999999999999999999", -1},
        {"Content-Length: abc", -1},
        {"Content-Length: ", -1},
        {"Content-length: 5", -1},
        {"Host: a", -1},
        {"Content-Length: 3\r\nContent-Length: 9", 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DeclaredContentLength(Block(c.lines)), c.value) << c.lines;
    }
}

// An empty string is the failure result, whether the line is missing, the scheme differs or the
// data is not base64. The password itself holds a colon, so the decoded text has to come back
// whole.
TEST(HttpRequestTest, BasicCredentialsExtraction) {
    const std::string good = B64("user:pa:ss");
    struct Case {
        std::string lines;
        std::string credentials;
    };
    // The 7 bytes of user:pw encode with padding of their own and the 3 bytes of u:p without any,
    // so the two cases with trailing text test the cut at the first "=" both ways.
    const std::vector<Case> cases = {
        {"Authorization: Basic " + good, "user:pa:ss"},
        {"authorization: Basic " + good, "user:pa:ss"},
        {"Authorization:    Basic " + good, "user:pa:ss"},
        {"Host: a\r\nAuthorization: Basic " + good + "\r\nX: y", "user:pa:ss"},
        // Everything from the first "=" on is ignored, padding or not.
        {"Authorization: Basic " + B64("user:pw") + "==!!garbage", "user:pw"},
        {"Authorization: Basic " + B64("u:p") + "=x", "u:p"},
        // White space inside the data is skipped.
        {"Authorization: Basic dXNl cjpw dw", "user:pw"},
        {"Authorization: Basic dXNlcjpw!dw", ""},
        {"Authorization: basic " + good, ""},
        {"Authorization:Basic " + good, ""},
        {"Authorization: Bearer " + good, ""},
        {"Authorization: Basic", ""},
        {"Authorization:x", ""},
        {"AUTHORIZATION: Basic " + good, ""},
        {"Host: a", ""},
        // Only the first Authorization line is looked at.
        {"Authorization: basic " + good + "\r\nAuthorization: Basic " + good, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ExtractBasicCredentials(Block(c.lines)), c.credentials) << c.lines;
    }
}

// Checks the answers, not the timing. Unequal lengths are tried in both orders, and the NUL case
// needs its explicit length of 2, or the string would end before the NUL.
TEST(HttpRequestTest, ConstantTimeEqualsIsPlainEquality) {
    EXPECT_TRUE(ConstantTimeEquals("", ""));
    EXPECT_TRUE(ConstantTimeEquals("user:pw", "user:pw"));
    EXPECT_FALSE(ConstantTimeEquals("user:pw", "user:pX"));
    EXPECT_FALSE(ConstantTimeEquals("user:pw", "user:pw2"));
    EXPECT_FALSE(ConstantTimeEquals("user:pw2", "user:pw"));
    EXPECT_FALSE(ConstantTimeEquals(std::string("a\0", 2), "a"));
    EXPECT_FALSE(ConstantTimeEquals("", "a"));
}

TEST(HttpRequestTest, NestingPreScan) {
    struct Case {
        std::string text;
        bool within;
    };
    // The scan measures depth and does not check that brackets are closed: 256 braces plus 256
    // square brackets left open make 512 and pass, one more brace fails. Where two backslashes
    // precede the quote, the first escapes the second, so the quote ends the string and the 1000
    // brackets count.
    const std::vector<Case> cases = {
        {std::string(512, '[') + std::string(512, ']'), true},
        {std::string(513, '[') + std::string(513, ']'), false},
        {std::string(1'000'000, '['), false},
        {std::string(256, '{') + std::string(256, '['), true},
        {std::string(257, '{') + std::string(256, '['), false},
        // Brackets in strings do not count, escaped quotes do not end a string.
        {"[\"" + std::string(1000, '[') + "\"]", true},
        {"[\"\\\"" + std::string(1000, '[') + "\"]", true},
        {"[\"\\\\\"" + std::string(1000, '[') + "]", false},
        // Closing brackets never go below zero, so they cannot hide later depth.
        {std::string(600, ']') + std::string(513, '['), false},
        {"[[1],[2],{\"a\":[3]}]", true},
        {"", true},
    };
    for (const Case& c : cases) {
        // The message is cut to 40 characters because one of the texts is a million characters
        // long.
        EXPECT_EQ(JsonNestingWithin(c.text, kMaxJsonNesting), c.within) << c.text.substr(0, 40);
    }
}

TEST(HttpReplyTest, ReplyBytes) {
    EXPECT_EQ(BuildHttpReply(200, "{}"),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
              "Connection: close\r\n\r\n{}");
    // The challenge header stands between the type and the length. The 66 is the byte length of
    // the unauthorized body and has to change with that text.
    EXPECT_EQ(BuildHttpReply(401, kUnauthorizedBody),
              "HTTP/1.1 401 Error\r\nContent-Type: application/json\r\n"
              "WWW-Authenticate: Basic realm=\"brivane\"\r\nContent-Length: 66\r\n"
              "Connection: close\r\n\r\n" + std::string(kUnauthorizedBody));
    EXPECT_EQ(BuildHttpReply(405, ""),
              "HTTP/1.1 405 Error\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_EQ(FailureBody(400), kParseErrorBody);
    EXPECT_EQ(FailureBody(405), kParseErrorBody);
    EXPECT_EQ(FailureBody(401), kUnauthorizedBody);
    EXPECT_EQ(FailureBody(413), kRequestTooLargeBody);
    EXPECT_EQ(FailureBody(415), kUnsupportedMediaTypeBody);
    // 500 has no body of its own and gets the same one as 400 and 405.
    EXPECT_EQ(FailureBody(500), kParseErrorBody);
}

}  // namespace
}  // namespace brivane::rpc
