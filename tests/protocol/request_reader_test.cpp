#include "protocol/request_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvin {
namespace {

struct ReaderFailureCase {
  std::string body;
  std::string message;
};

void PrintTo(const ReaderFailureCase& c, std::ostream* os) { *os << c.body; }

class ReaderFailure : public testing::TestWithParam<ReaderFailureCase> {};

TEST_P(ReaderFailure, ReportsTheMessageAndPosition) {
  const auto result = parse_request(GetParam().body);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Schema, ReaderFailure,
    testing::Values(
        ReaderFailureCase{"", "EOF while parsing a value at line 1 column 0"},
        ReaderFailureCase{"   ", "EOF while parsing a value at line 1 column 3"},
        ReaderFailureCase{R"({"id":"a"})", "missing field `type` at line 1 column 10"},
        ReaderFailureCase{R"({"type":"status"})", "missing field `id` at line 1 column 17"},
        ReaderFailureCase{R"({})", "missing field `id` at line 1 column 2"},
        ReaderFailureCase{R"({"id":"a"}   )", "missing field `type` at line 1 column 10"},
        ReaderFailureCase{"{\n\"id\":\"a\"\n}", "missing field `type` at line 3 column 1"},
        ReaderFailureCase{R"({"id":"x","type":"status","id":"y"})", "duplicate field `id` at line 1 column 30"},
        ReaderFailureCase{R"({"id":"x","type":"status","id"  :"y"})", "duplicate field `id` at line 1 column 32"},
        ReaderFailureCase{R"({"id":"x","type":"read","uuid":null,"uuid":"u"})",
                          "duplicate field `uuid` at line 1 column 42"},
        ReaderFailureCase{R"(["x"])", "invalid length 1, expected struct Request with 6 elements at line 1 column 5"},
        ReaderFailureCase{R"([])", "invalid length 0, expected struct Request with 6 elements at line 1 column 2"},
        ReaderFailureCase{R"(["a","b","c","d","e",true,1])", "trailing characters at line 1 column 27"},
        ReaderFailureCase{R"(["a","b","c","d","e",true,])", "trailing comma at line 1 column 27"},
        ReaderFailureCase{R"(["a","b",])", "trailing comma at line 1 column 10"},
        ReaderFailureCase{R"({"id":"x","type":"read","withResponse":"yes"})",
                          "invalid type: string \"yes\", expected a boolean at line 1 column 44"},
        ReaderFailureCase{R"({"id":1,"type":"status"})",
                          "invalid type: integer `1`, expected a string at line 1 column 7"},
        ReaderFailureCase{R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
        ReaderFailureCase{R"({"id":true})", "invalid type: boolean `true`, expected a string at line 1 column 10"},
        ReaderFailureCase{R"({"id":-1})", "invalid type: integer `-1`, expected a string at line 1 column 8"},
        ReaderFailureCase{R"({"id":[1]})", "invalid type: sequence, expected a string at line 1 column 6"},
        ReaderFailureCase{R"({"id":{}})", "invalid type: map, expected a string at line 1 column 6"},
        ReaderFailureCase{R"({"id":"x","type":"write","withResponse":1.5})",
                          "invalid type: floating point `1.5`, expected a boolean at line 1 column 43"},
        ReaderFailureCase{R"({"id":"x","type":"status"} x)", "trailing characters at line 1 column 28"},
        ReaderFailureCase{"null", "invalid type: null, expected struct Request at line 1 column 4"},
        ReaderFailureCase{"\"abc\"", "invalid type: string \"abc\", expected struct Request at line 1 column 5"},
        ReaderFailureCase{"5", "invalid type: integer `5`, expected struct Request at line 1 column 1"},
        ReaderFailureCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        ReaderFailureCase{R"([1,"status"])", "invalid type: integer `1`, expected a string at line 1 column 2"}));

// Numbers are read whole before their type is judged, and named the way they read back.
INSTANTIATE_TEST_SUITE_P(
    Numbers, ReaderFailure,
    testing::Values(
        ReaderFailureCase{R"({"id":1e5x})",
                          "invalid type: floating point `100000`, expected a string at line 1 column 9"},
        ReaderFailureCase{R"({"id":1e999,"type":"status"})", "number out of range at line 1 column 11"},
        ReaderFailureCase{R"({"id":18446744073709551615})",
                          "invalid type: integer `18446744073709551615`, expected a string at line 1 column 26"},
        ReaderFailureCase{R"({"id":18446744073709551616})",
                          "invalid type: floating point `18446744073709552000`, expected a string at line 1 column 26"},
        ReaderFailureCase{R"({"id":-9223372036854775808})",
                          "invalid type: integer `-9223372036854775808`, expected a string at line 1 column 26"},
        ReaderFailureCase{R"({"id":1.0})", "invalid type: floating point `1`, expected a string at line 1 column 9"},
        ReaderFailureCase{R"({"id":1E2})", "invalid type: floating point `100`, expected a string at line 1 column 9"},
        ReaderFailureCase{R"({"id":-0})", "invalid type: floating point `-0`, expected a string at line 1 column 8"},
        ReaderFailureCase{R"({"id":0.1e-400})",
                          "invalid type: floating point `0`, expected a string at line 1 column 14"},
        ReaderFailureCase{R"({"id":1e-7})",
                          "invalid type: floating point `0.0000001`, expected a string at line 1 column 10"},
        ReaderFailureCase{R"({"id":100e777777777777777777777777777})", "number out of range at line 1 column 20"},
        ReaderFailureCase{R"({"id":0e999999999999})",
                          "invalid type: floating point `0`, expected a string at line 1 column 20"},
        ReaderFailureCase{"-", "EOF while parsing a value at line 1 column 1"},
        ReaderFailureCase{"-a", "invalid number at line 1 column 2"},
        ReaderFailureCase{"00", "invalid number at line 1 column 2"},
        ReaderFailureCase{"1.", "EOF while parsing a value at line 1 column 2"},
        ReaderFailureCase{"1.a", "invalid number at line 1 column 3"},
        ReaderFailureCase{"1e", "EOF while parsing a value at line 1 column 2"},
        ReaderFailureCase{"1e+", "EOF while parsing a value at line 1 column 3"},
        ReaderFailureCase{"1a", "invalid type: integer `1`, expected struct Request at line 1 column 1"}));

INSTANTIATE_TEST_SUITE_P(
    Syntax, ReaderFailure,
    testing::Values(
        ReaderFailureCase{"{", "EOF while parsing an object at line 1 column 1"},
        ReaderFailureCase{"[", "EOF while parsing a list at line 1 column 1"},
        ReaderFailureCase{R"({"id")", "EOF while parsing an object at line 1 column 5"},
        ReaderFailureCase{R"({"id":)", "EOF while parsing a value at line 1 column 6"},
        ReaderFailureCase{R"({"id":"x")", "EOF while parsing an object at line 1 column 9"},
        ReaderFailureCase{R"({"id":"x",)", "EOF while parsing a value at line 1 column 10"},
        ReaderFailureCase{R"({"id":"x)", "EOF while parsing a string at line 1 column 8"},
        ReaderFailureCase{R"({"id" "x"})", "expected `:` at line 1 column 7"},
        ReaderFailureCase{R"({"id":"x" "type":"s"})", "expected `,` or `}` at line 1 column 11"},
        ReaderFailureCase{R"(["x" "s"])", "expected `,` or `]` at line 1 column 6"},
        ReaderFailureCase{R"({,})", "key must be a string at line 1 column 2"},
        ReaderFailureCase{R"({1:2})", "key must be a string at line 1 column 2"},
        ReaderFailureCase{R"({"id":"x",})", "trailing comma at line 1 column 11"},
        ReaderFailureCase{R"({"id":nul})", "expected ident at line 1 column 10"},
        ReaderFailureCase{R"({"id":"x","type":"s","deviceId":nil})", "expected ident at line 1 column 34"},
        ReaderFailureCase{R"({"id":x})", "expected value at line 1 column 7"},
        ReaderFailureCase{R"({"id":"\q"})", "invalid escape at line 1 column 9"},
        ReaderFailureCase{R"({"id":"\u12G4"})", "invalid escape at line 1 column 12"},
        ReaderFailureCase{R"({"id":"\u12)", "EOF while parsing a string at line 1 column 11"},
        ReaderFailureCase{"{\"id\":\"a\tb\"}",
                          "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
        ReaderFailureCase{"{\"id\":\"a\nb\"}",
                          "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        ReaderFailureCase{R"({"id":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 19"},
        ReaderFailureCase{R"({"id":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 13"},
        ReaderFailureCase{R"({"id":"\ud800x"})", "unexpected end of hex escape at line 1 column 14"},
        ReaderFailureCase{R"({"id":"\ud800)", "EOF while parsing a string at line 1 column 13"},
        ReaderFailureCase{"{\"id\":\"\xFF\"}", "invalid unicode code point at line 1 column 9"},
        ReaderFailureCase{"{\"\xC3\":1}", "invalid unicode code point at line 1 column 4"},
        ReaderFailureCase{"{\"id\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 11"}));

// Values under unknown keys are only checked for syntax.
INSTANTIATE_TEST_SUITE_P(
    SkippedValues, ReaderFailure,
    testing::Values(ReaderFailureCase{R"({"x":[1,],"id":"a","type":"s"})", "expected value at line 1 column 9"},
                    ReaderFailureCase{R"({"x":{"a":1,},"id":"a"})", "key must be a string at line 1 column 13"},
                    ReaderFailureCase{R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
                    ReaderFailureCase{R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
                    ReaderFailureCase{R"({"x":[[[)", "EOF while parsing a list at line 1 column 8"},
                    ReaderFailureCase{R"({"x":{"a":)", "EOF while parsing a value at line 1 column 10"},
                    ReaderFailureCase{R"({"x":01})", "invalid number at line 1 column 7"},
                    ReaderFailureCase{R"({"x":1.})", "invalid number at line 1 column 8"},
                    ReaderFailureCase{R"({"x":1e})", "invalid number at line 1 column 8"},
                    ReaderFailureCase{R"({"x":-})", "invalid number at line 1 column 7"},
                    ReaderFailureCase{R"({"x":"\x"})", "invalid escape at line 1 column 8"},
                    ReaderFailureCase{
                        "{\"x\":\"a\x01\"}",
                        "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
                    ReaderFailureCase{R"({"x":tru})", "expected ident at line 1 column 9"}));

TEST(RequestReader, ReadsTheObjectForm) {
  const auto result =
      parse_request(R"( {"id":"r1","type":"write","deviceId":"d","uuid":"U","valueB64":"aGk=","withResponse":false} )");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, (Request{"r1", "write", "d", "U", "aGk=", false}));
}

TEST(RequestReader, ReadsTheArrayFormWithTrailingMembersAbsent) {
  const auto two = parse_request(R"(["x","status"])");
  ASSERT_TRUE(two.has_value()) << two.error();
  EXPECT_EQ(*two, (Request{"x", "status", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));

  const auto six = parse_request(R"(["x","write",null,"u","v",true])");
  ASSERT_TRUE(six.has_value()) << six.error();
  EXPECT_EQ(*six, (Request{"x", "write", std::nullopt, "u", "v", true}));
}

TEST(RequestReader, NullLeavesAnOptionalMemberAbsentAndEmptyStringsArePresent) {
  const auto result = parse_request(R"({"id":"","type":"read","deviceId":null,"uuid":"","withResponse":null})");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->id, "");
  EXPECT_FALSE(result->device_id.has_value());
  EXPECT_EQ(result->uuid, std::optional<std::string>(""));
  EXPECT_FALSE(result->with_response.has_value());
}

TEST(RequestReader, DecodesEscapesAndSurrogatePairsInKnownMembers) {
  const auto result = parse_request(R"({"id":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","\u0074ype":"s"})");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->id, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(result->type, "s");
}

TEST(RequestReader, SkipsUnknownMembersOfAnyShape) {
  const auto result =
      parse_request(R"({"extra":{"a":[1,2,3,{"b":null}],"c":-1.5e-3,"d":"\ud800\u0041 lone"},"id":"x","type":"status",)"
                    "\"raw\":\"\xFF\xFE\",\"e\":[],\"f\":{},\"Id\":true}");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->id, "x");
}

TEST(RequestReader, SkipsOneMebibyteOfNestingWithoutRecursion) {
  const std::size_t depth = 512 * 1024;
  std::string body = R"({"id":"x","type":"status","deep":)";
  body.append(depth, '[');
  body.append(depth, ']');
  body += "}";
  const auto result = parse_request(body);
  ASSERT_TRUE(result.has_value()) << result.error();

  std::string objects = R"({"id":"x","type":"status","deep":)";
  for (int i = 0; i < 100000; ++i) objects += R"({"k":)";
  objects += "1";
  objects.append(100000, '}');
  objects += "}";
  EXPECT_TRUE(parse_request(objects).has_value());
}

}  // namespace
}  // namespace quorvin
