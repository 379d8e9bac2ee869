/*
 * Checks how the web side answers requests, by building them in memory and passing them straight
 * to the functions under test. get makes the requests, and names_with turns an optional web URL
 * into the WebNames that allowed_origin and refusal_of consult. The larger tests are tables run by
 * one loop, where SCOPED_TRACE names the failing row. An ASSERT inside such a loop ends the whole
 * test, so the rows after it are not run. The tests share no state and can run in any order.
 */
#include "web.hpp"

#include <gtest/gtest.h>

#include "web_files.hpp"

namespace linkhost {
namespace {

namespace http = boost::beast::http;

// Beast writes the HTTP version as a number, so 11 is HTTP/1.1. The Host set here is a default:
// set replaces a field, so a test that needs another Host sets it again on the result.
WebRequest get(std::string target, http::verb verb = http::verb::get) {
  WebRequest request{verb, target, 11};
  request.set(http::field::host, "127.0.0.1:7879");
  return request;
}

TEST(AnswerPage, ServesTheEmbeddedFilesWithTheirTypesAndPolicy) {
  // The target is more than a file name: "/" and "/index.html?x=1" both give the HTML page, so a
  // query must not spoil the lookup. A path that climbs out with ".." is a plain 404, like an
  // unknown name.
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
      {"/sw.js", http::status::ok, "text/javascript; charset=utf-8"},
      {"/manifest.webmanifest", http::status::ok, "application/manifest+json"},
      {"/icon-192.png", http::status::ok, "image/png"},
      {"/icon-512.png", http::status::ok, "image/png"},
      {"/missing.js", http::status::not_found, "text/plain; charset=utf-8"},
      {"/../CMakeLists.txt", http::status::not_found, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const WebResponse response = answer_page(get(c.target));
    EXPECT_EQ(response.result(), c.status);
    EXPECT_EQ(response[http::field::content_type], c.type);
    // Checked for the 404 rows too, so error answers must carry the policy as well. Only its start
    // is compared, which leaves the later directives free to change.
    EXPECT_TRUE(response["Content-Security-Policy"].starts_with("default-src 'self'"));
  }
}

TEST(AnswerPage, AnswersAKnownEtagWithNotModified) {
  const WebResponse first = answer_page(get("/"));
  const std::string etag(first[http::field::etag]);
  // Stops here without a tag, since the second request would then prove nothing.
  ASSERT_FALSE(etag.empty());
  EXPECT_FALSE(first.body().empty());
  WebRequest again = get("/");
  // The tag goes back exactly as received, quotes included.
  again.set(http::field::if_none_match, etag);
  const WebResponse second = answer_page(again);
  EXPECT_EQ(second.result(), http::status::not_modified);
  EXPECT_TRUE(second.body().empty());
}

// The service worker carries the page's version and names every other file it keeps, so that
// a build with another page has another service worker.
TEST(AnswerPage, ServiceWorkerNamesThePageBuiltWithIt) {
  const WebResponse worker = answer_page(get("/sw.js"));
  // The body of an error answer would make the searches below meaningless.
  ASSERT_EQ(worker.result(), http::status::ok);
  const std::string& body = worker.body();
  EXPECT_EQ(body.find("@PAGE_"), std::string::npos) << "a placeholder left in the worker";
  EXPECT_NE(body.find("const version = '"), std::string::npos);
  for (const EmbeddedFile& file : embedded_files()) {
    SCOPED_TRACE(file.path);
    // The quotes make the whole path match: without them "/app.js" would also be found inside a
    // longer path.
    const bool named = body.find("'" + std::string(file.path) + "'") != std::string::npos;
    // Works in both directions: each other embedded file must be named, and the worker must not
    // name itself. A file added to the embedded set fails here until the worker lists it.
    EXPECT_EQ(named, file.path != "/sw.js");
  }
}

// ASSERT cannot be used in a function that returns a value, so a failure is recorded with EXPECT
// and empty names are returned, letting the caller go on without reading a missing value.
WebNames names_with(std::optional<std::string> url) {
  auto names = web_names(asio::ip::make_address("127.0.0.1"), url);
  EXPECT_TRUE(names) << names.error().message;
  return names.value_or(WebNames{});
}

TEST(WebOrigin, IsWrittenAsABrowserWritesIt) {
  const struct {
    const char* url;
    const char* origin;  // empty: refused
    // Without port, and for IPv6 without the brackets that the origin keeps.
    const char* host;
  } cases[] = {
      {"https://phone.example.net", "https://phone.example.net", "phone.example.net"},
      {"https://phone.example.net/", "https://phone.example.net", "phone.example.net"},
      {"https://phone.example.net:443/linkhost/?x#y", "https://phone.example.net",
       "phone.example.net"},
      {"HTTPS://Phone.Example.NET:8443", "https://phone.example.net:8443", "phone.example.net"},
      {"http://box.lan:80", "http://box.lan", "box.lan"},
      {"http://box.lan:443", "http://box.lan:443", "box.lan"},
      {"http://127.0.0.1:7879", "http://127.0.0.1:7879", "127.0.0.1"},
      {"https://[::1]:7879", "https://[::1]:7879", "::1"},
      {"https://[0:0::1]", "https://[::1]", "::1"},
      {"ftp://phone.example.net", "", ""},
      {"phone.example.net", "", ""},
      {"https://user@phone.example.net", "", ""},
      {"https://phone.example.net:0", "", ""},
      {"https://phone.example.net:65536", "", ""},
      {"https://:443", "", ""},
      {"https://[::1", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto origin = web_origin(c.url);
    if (!*c.origin) {
      EXPECT_FALSE(origin);
      continue;
    }
    ASSERT_TRUE(origin) << origin.error().message;
    EXPECT_EQ(origin->origin, c.origin);
    EXPECT_EQ(origin->host, c.host);
  }
  // A web URL that cannot be read fails web_names as a whole; it is not passed over as if none
  // were given.
  EXPECT_FALSE(web_names(asio::ip::make_address("127.0.0.1"), "phone.example.net"));
}

TEST(AllowedOrigin, TheLinkOpensOnlyToThePageAndTheWebUrlOrigin) {
  // The web URL's origin is accepted even when Host is the local address, as behind a proxy that
  // does not pass the outer name on. Near misses such as port 78790 or
  // "phone.example.net.evil.example" catch a comparison by prefix.
  const struct {
    const char* web_url;  // empty: none given
    const char* scheme;   // of the listener
    const char* host;     // the request's Host
    // Empty: no Origin header is sent, which is refused.
    const char* origin;
    bool ok;
  } cases[] = {
      // The page's own origin, as before.
      {"", "http", "127.0.0.1:7879", "http://127.0.0.1:7879", true},
      {"", "http", "127.0.0.1:7879", "https://127.0.0.1:7879", false},
      {"", "http", "127.0.0.1:7879", "http://evil.example", false},
      {"", "http", "127.0.0.1:7879", "http://127.0.0.1:78790", false},
      {"", "http", "127.0.0.1:7879", "http://127.0.0.1:7879/", false},
      {"", "http", "127.0.0.1:7879", "", false},
      {"", "http", "127.0.0.1:7879", "null", false},
      {"", "https", "localhost:443", "https://localhost", true},
      {"", "https", "LOCALHOST", "https://localhost", true},
      // Through a reverse proxy on the default port: what the browser writes.
      {"https://phone.example.net", "http", "phone.example.net", "https://phone.example.net", true},
      {"https://phone.example.net/", "http", "127.0.0.1:7879", "https://phone.example.net", true},
      {"https://phone.example.net:443", "http", "127.0.0.1:7879", "https://phone.example.net",
       true},
      {"HTTPS://Phone.Example.Net", "http", "127.0.0.1:7879", "https://phone.example.net", true},
      {"https://phone.example.net", "http", "127.0.0.1:7879", "https://PHONE.example.net", true},
      {"https://phone.example.net", "http", "127.0.0.1:7879", "http://phone.example.net", false},
      {"https://phone.example.net", "http", "127.0.0.1:7879", "https://phone.example.net:8443",
       false},
      {"https://phone.example.net", "http", "127.0.0.1:7879", "https://evil.example", false},
      {"https://phone.example.net", "http", "127.0.0.1:7879",
       "https://phone.example.net.evil.example", false},
      // An explicit port, and plain HTTP on its default port.
      {"https://phone.example.net:8443", "http", "127.0.0.1:7879", "https://phone.example.net:8443",
       true},
      {"https://phone.example.net:8443", "http", "127.0.0.1:7879", "https://phone.example.net",
       false},
      {"http://box.lan:80/", "http", "127.0.0.1:7879", "http://box.lan", true},
      {"http://box.lan", "http", "127.0.0.1:7879", "https://box.lan", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.web_url) + " " + c.scheme + " " + c.host + " " + c.origin);
    WebNames names = names_with(*c.web_url ? std::optional<std::string>(c.web_url) : std::nullopt);
    WebRequest request = get("/link");
    request.set(http::field::host, c.host);
    if (*c.origin) request.set(http::field::origin, c.origin);
    EXPECT_EQ(allowed_origin(names, request, c.scheme), c.ok);
  }
}

TEST(RefusalOf, ForeignNamesOtherMethodsAndBodiesAreRefusedBeforeAnyContent) {
  WebNames names = names_with("https://phone.example.net/");
  const auto address = names.interfaces.empty() ? std::string("127.0.0.1") : names.interfaces[0];
  // An IPv6 address needs brackets before a port can follow it: "::1" becomes "[::1]", then
  // "[::1]:7879".
  const std::string bracketed =
      address.find(':') == std::string::npos ? address : "[" + address + "]";
  // Rows with several faults fix the order of the checks: a foreign Host with POST and a body
  // gives 421, a known Host with the same gives 405, and only a GET with a body reaches 413. The
  // port in Host need not be the listener's, but one above 65535 is refused.
  const struct {
    std::string host;
    http::verb verb;
    // Handed to refusal_of as a flag; the request itself is built without a body.
    bool body;
    unsigned status;  // 0: served
  } cases[] = {
      {"127.0.0.1:7879", http::verb::get, false, 0},
      {"localhost:7879", http::verb::head, false, 0},
      {"LocalHost", http::verb::get, false, 0},
      {"phone.example.net", http::verb::get, false, 0},
      {"phone.example.net:8443", http::verb::get, false, 0},
      {bracketed + ":7879", http::verb::get, false, 0},
      {"evil.example:7879", http::verb::get, false, 421},
      {"phone.example.net.evil.example", http::verb::get, false, 421},
      {"", http::verb::get, false, 421},
      {"127.0.0.1:99999", http::verb::get, false, 421},
      {"evil.example", http::verb::post, true, 421},
      {"127.0.0.1:7879", http::verb::post, false, 405},
      {"127.0.0.1:7879", http::verb::post, true, 405},
      {"127.0.0.1:7879", http::verb::put, true, 405},
      {"127.0.0.1:7879", http::verb::get, true, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + std::string(http::to_string(c.verb)));
    WebRequest request = get("/", c.verb);
    request.set(http::field::host, c.host);
    const auto refusal = refusal_of(names, request, c.body);
    // Must hold before the refusal is read below.
    ASSERT_EQ(refusal.has_value(), c.status != 0);
    if (!refusal) continue;
    EXPECT_EQ(refusal->result_int(), c.status);
    if (c.status == 405) {
      // HTTP requires a 405 to list the methods that are allowed.
      EXPECT_EQ((*refusal)[http::field::allow], "GET, HEAD");
    }
  }
}

}  // namespace
}  // namespace linkhost
