#include "web.hpp"

#include <gtest/gtest.h>

namespace linkhost {
namespace {

namespace http = boost::beast::http;

WebRequest get(std::string target, http::verb verb = http::verb::get) {
  WebRequest request{verb, target, 11};
  request.set(http::field::host, "127.0.0.1:7879");
  return request;
}

TEST(AnswerPage, ServesTheEmbeddedFilesWithTheirTypesAndPolicy) {
  const struct {
    const char* target;
    http::status status;
    const char* type;
  } cases[] = {
      {"/", http::status::ok, "text/html; charset=utf-8"},
      {"/index.html?x=1", http::status::ok, "text/html; charset=utf-8"},
      {"/favicon.ico", http::status::ok, "image/svg+xml"},
      {"/app.js", http::status::ok, "text/javascript; charset=utf-8"},
      {"/style.css", http::status::ok, "text/css; charset=utf-8"},
      {"/missing.js", http::status::not_found, "text/plain; charset=utf-8"},
      {"/../CMakeLists.txt", http::status::not_found, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const WebResponse response = answer_page(get(c.target));
    EXPECT_EQ(response.result(), c.status);
    EXPECT_EQ(response[http::field::content_type], c.type);
    EXPECT_TRUE(response["Content-Security-Policy"].starts_with("default-src 'self'"));
  }
}

TEST(AnswerPage, AnswersAKnownEtagWithNotModified) {
  const WebResponse first = answer_page(get("/"));
  const std::string etag(first[http::field::etag]);
  ASSERT_FALSE(etag.empty());
  EXPECT_FALSE(first.body().empty());
  WebRequest again = get("/");
  again.set(http::field::if_none_match, etag);
  const WebResponse second = answer_page(again);
  EXPECT_EQ(second.result(), http::status::not_modified);
  EXPECT_TRUE(second.body().empty());
}

TEST(AnswerPage, RefusesOtherMethods) {
  const WebResponse response = answer_page(get("/", http::verb::post));
  EXPECT_EQ(response.result(), http::status::method_not_allowed);
  EXPECT_EQ(response[http::field::allow], "GET, HEAD");
}

TEST(SameOrigin, AcceptsOnlyThePagesOwnOrigin) {
  const struct {
    const char* origin;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:7879", true},
      {"https://127.0.0.1:7879", false},
      {"http://evil.example", false},
      {"http://127.0.0.1:78790", false},
      {"", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    WebRequest request = get("/link");
    if (*c.origin) request.set(http::field::origin, c.origin);
    EXPECT_EQ(same_origin(request, "http"), c.ok);
  }
}

}  // namespace
}  // namespace linkhost
