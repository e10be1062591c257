#include "server/handlers/form_values.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelo {
namespace {

struct FormCase {
  std::string encoded;
  std::optional<std::string> r;
};

const FormCase kCases[] = {
    {"", std::nullopt},
    {"x=1", std::nullopt},
    {"r=42", "42"},
    {"r=1&r=2", "1"},
    {"x=1&r=2", "2"},
    {"r", ""},
    {"r=", ""},
    {"r=a=b", "a=b"},
    {"&&r=3&", "3"},
    {"r=%2B42", "+42"},
    {"r=+42", " 42"},
    {"r=%2042", " 42"},
    {"%72=5", "5"},      // the key is decoded too
    {"r=%zz&r=6", "6"},  // a bad escape drops only its pair
    {"r=%4&r=7", "7"},   // truncated escape
    {"r=%", std::nullopt},
    {"%r=1&r=8", "8"},      // a bad key drops its pair
    {"R=1", std::nullopt},  // names are case-sensitive
    {"rr=1&r=9", "9"},
    {"r=%E3%80%80", "\xe3\x80\x80"},
    {"r=%00", std::string(1, '\0')},
};

TEST(FormValuesTest, FirstFormValueTable) {
  for (const FormCase& c : kCases) {
    EXPECT_EQ(FirstFormValue(c.encoded, "r"), c.r) << "encoded: " << c.encoded;
  }
}

net::Request request(std::string method, std::string contentType, std::string body,
                     std::string query) {
  net::Request req;
  req.method = std::move(method);
  req.path = "/rlg";
  req.rawQuery = std::move(query);
  if (!contentType.empty()) req.headers.emplace_back("Content-Type", std::move(contentType));
  req.body = std::move(body);
  return req;
}

TEST(FormValuesTest, BodyBeforeQuery) {
  const char kForm[] = "application/x-www-form-urlencoded";
  struct {
    net::Request req;
    std::optional<std::string> r;
  } cases[] = {
      {request("POST", kForm, "r=5", "r=6"), "5"},
      {request("PUT", kForm, "r=5", "r=6"), "5"},
      {request("POST", "Application/X-WWW-Form-URLEncoded; charset=UTF-8", "r=5", "r=6"), "5"},
      {request("POST", kForm, "x=1", "r=6"), "6"},  // the query still counts
      {request("POST", kForm, "", ""), std::nullopt},
      {request("GET", kForm, "r=5", "r=6"), "6"},  // GET bodies are not forms
      {request("PATCH", kForm, "r=5", "r=6"), "6"},
      {request("POST", "text/plain", "r=5", "r=6"), "6"},
      {request("POST", "", "r=5", "r=6"), "6"},
      {request("POST", "multipart/form-data; boundary=x", "r=5", ""), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormValue(c.req, "r"), c.r)
        << c.req.method << " " << c.req.Header("Content-Type") << " " << c.req.body;
  }
}

// Hostile input: many pairs, long keys, many escapes. The scan must stay
// linear; a quadratic one would take minutes here.
TEST(FormValuesTest, LargeInputIsLinear) {
  std::string many;
  for (int i = 0; i < 200000; ++i) many += "rr=%41&";
  many += "r=1";
  EXPECT_EQ(FirstFormValue(many, "r"), "1");
  std::string longKey(4 << 20, 'r');
  EXPECT_EQ(FirstFormValue(longKey + "=1", "r"), std::nullopt);
  std::string ampersands(4 << 20, '&');
  EXPECT_EQ(FirstFormValue(ampersands + "r=2", "r"), "2");
}

}  // namespace
}  // namespace kelo
