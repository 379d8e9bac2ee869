/*
 * Follows a browser's push subscription from its JSON text to an endpoint and keys, and that
 * endpoint to a verdict on whether it may be contacted. Full texts go through parse_subscription,
 * bare URLs through parse_endpoint, and the last test chains parse_allow_entry, parse_endpoint and
 * check_allowed. Most cases sit in tables, and a refusal is matched by a fragment of its message,
 * so rewording an error can break a test even when behaviour is unchanged.
 */
#include "push/subscription.hpp"

#include <gtest/gtest.h>

namespace linkhost::push {
namespace {

// Must be a real point on the curve, since parsing checks that. Its 65 bytes take 87 characters
// without padding, so the padded form has one "=".
constexpr std::string_view p256dh =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
// 16 bytes, which take 22 characters without padding and two "=" with it.
constexpr std::string_view auth = "BTBZMqHH6r4Tts7J_aSIgg";

// Builds the JSON a browser gives. The defaults are valid, so a case can spoil one field and know
// that the error comes from it. Arguments are pasted in unescaped: a quote or backslash would
// break the JSON itself.
std::string subscription_text(std::string_view endpoint, std::string_view key = p256dh,
                              std::string_view secret = auth) {
  return R"({"endpoint":")" + std::string(endpoint) +
         R"(","expirationTime":null,"keys":{"p256dh":")" + std::string(key) + R"(","auth":")" +
         std::string(secret) + R"("}})";
}

TEST(PushSubscription, BrowserSubscriptionParses) {
  const auto sub =
      parse_subscription(subscription_text("https://fcm.googleapis.com/fcm/send/abc:def?x=1"));
  ASSERT_TRUE(sub) << sub.error().message;
  EXPECT_EQ(sub->endpoint.host, "fcm.googleapis.com");
  EXPECT_EQ(sub->endpoint.port, 443);
  EXPECT_EQ(sub->endpoint.origin, "https://fcm.googleapis.com");
  EXPECT_EQ(sub->endpoint.target, "/fcm/send/abc:def?x=1");
  // Encoding the decoded bytes again must give the original text, which shows that no byte was
  // lost or altered.
  EXPECT_EQ(base64url(sub->keys.p256dh), p256dh);
  EXPECT_EQ(base64url(sub->keys.auth), auth);
  // Padded base64url, as some browsers write it, is taken too.
  EXPECT_TRUE(parse_subscription(subscription_text(
      "https://web.push.apple.com/x", std::string(p256dh) + "=", "BTBZMqHH6r4Tts7J_aSIgg==")));
}

TEST(PushSubscription, FaultsAreNamed) {
  // Keeps the length right so that only the curve check can fail: 80 characters are 60 bytes, and
  // the seven added ones supply the other 5 of the 65.
  const std::string off_curve = std::string(p256dh.substr(0, 80)) + "AAAAAAA";
  struct Case {
    std::string text;
    std::string_view says;
  } cases[] = {
      {"not json", "not JSON"},
      {"[1,2]", "not a JSON object"},
      {R"({"keys":{}})", "\"endpoint\" is missing"},
      {R"({"endpoint":5,"keys":{}})", "\"endpoint\" is missing or not a string"},
      {R"({"endpoint":"https://fcm.googleapis.com/x"})", "\"keys\" is missing"},
      {subscription_text("http://fcm.googleapis.com/x"), "not an https:// address"},
      {subscription_text("https://fcm.googleapis.com/x", "!!!"), "keys.p256dh is not base64url"},
      {subscription_text("https://fcm.googleapis.com/x", auth), "keys.p256dh must hold 65 bytes"},
      {subscription_text("https://fcm.googleapis.com/x", off_curve), "not a point on the P-256"},
      {subscription_text("https://fcm.googleapis.com/x", p256dh, "AAAA"), "keys.auth must hold 16"},
      {R"({"endpoint":"https://fcm.googleapis.com/x","keys":{"p256dh":")" + std::string(p256dh) +
           R"("}})",
       "keys.auth is missing"},
      {std::string(max_subscription_text + 1, ' '), "longer than"},
  };
  // Passing auth as the key gives valid base64url of the wrong length, 16 bytes for 65, and "AAAA"
  // gives 3 bytes for 16. The last text is one character over the limit and must be refused for
  // its length, not as bad JSON.
  for (const auto& c : cases) {
    const auto sub = parse_subscription(c.text);
    ASSERT_FALSE(sub) << c.text;
    EXPECT_TRUE(sub.error().message.starts_with("subscription: ")) << sub.error().message;
    EXPECT_NE(sub.error().message.find(c.says), std::string::npos)
        << c.text << " -> " << sub.error().message;
  }
}

// The accepted rows fix the normal form: scheme and host in lower case, 443 left out of the origin
// even when written, "/" put in front of a missing path, and IPv6 brackets dropped from the host
// but kept in the origin.
TEST(PushSubscription, EndpointUrls) {
  struct Case {
    std::string_view url;
    bool ok;
    // The defaults from here on serve the refused rows, whose parts are not compared.
    std::string_view host = "";
    std::uint16_t port = 443;
    std::string_view origin = "";
    std::string_view target = "";
  } cases[] = {
      {"https://Web.Push.Apple.com/abc", true, "web.push.apple.com", 443,
       "https://web.push.apple.com", "/abc"},
      {"https://localhost:8443", true, "localhost", 8443, "https://localhost:8443", "/"},
      {"https://localhost:443/p", true, "localhost", 443, "https://localhost", "/p"},
      {"https://h?q", true, "h", 443, "https://h", "/?q"},
      {"https://[::1]:9/x", true, "::1", 9, "https://[::1]:9", "/x"},
      {"HTTPS://h/x", true, "h", 443, "https://h", "/x"},
      {"https://", false},
      {"https://:443/x", false},
      {"https://user@h/x", false},
      {"https://h:0/x", false},
      {"https://h:65536/x", false},
      {"https://h:/x", false},
      {"https://h:8x/x", false},
      {"https://h/x#frag", false},
      {"https://h/a b", false},
      {"https://h\x01/x", false},
      {"https://h_x/x", false},
      {"https://[::1/x", false},
      {"ftp://h/x", false},
  };
  for (const auto& c : cases) {
    const auto e = parse_endpoint(c.url);
    // Stops the test on a mismatch, so a row that passes has either parts to compare or, when
    // refused, nothing more to check.
    ASSERT_EQ(e.has_value(), c.ok) << c.url;
    if (!e) continue;
    EXPECT_EQ(e->host, c.host) << c.url;
    EXPECT_EQ(e->port, c.port) << c.url;
    EXPECT_EQ(e->origin, c.origin) << c.url;
    EXPECT_EQ(e->target, c.target) << c.url;
  }
  // The prefix is 10 characters, so the URL is 10 over the limit and otherwise well formed: only
  // its length can refuse it.
  EXPECT_FALSE(parse_endpoint("https://h/" + std::string(max_endpoint_url, 'a')));
}

TEST(PushSubscription, OnlyKnownServicesAndAllowedHostsAreContacted) {
  std::vector<HostPort> allowed;
  // Entries must come out in the form parse_endpoint gives: lower-case host, no brackets, and 443
  // when no port is written.
  for (std::string_view entry : {"push.example.net", "LocalHost:8443", "[::1]:9443"}) {
    auto parsed = parse_allow_entry(entry);
    ASSERT_TRUE(parsed) << entry;
    allowed.push_back(*parsed);
  }
  EXPECT_EQ(allowed[0], (HostPort{"push.example.net", 443}));
  EXPECT_EQ(allowed[1], (HostPort{"localhost", 8443}));
  EXPECT_EQ(allowed[2], (HostPort{"::1", 9443}));
  struct Case {
    std::string_view url;
    bool ok;
    std::string_view says = "";
  } cases[] = {
      {"https://fcm.googleapis.com/fcm/send/x", true},
      {"https://updates.push.services.mozilla.com/wpush/v2/x", true},
      {"https://web.push.apple.com/x", true},
      {"https://wns2-par02p.notify.windows.com/w/?token=x", true},
      {"https://push.example.net/x", true},
      {"https://localhost:8443/x", true},
      {"https://[::1]:9443/x", true},
      {"https://fcm.googleapis.com:8443/x", false, "port 443 only"},
      {"https://notify.windows.com/x", false, "not a known push service"},
      {"https://evil-fcm.googleapis.com/x", false, "not a known push service"},
      {"https://fcm.googleapis.com.evil.net/x", false, "not a known push service"},
      {"https://notify.windows.com.evil.net/x", false, "not a known push service"},
      {"https://localhost/x", false, "not a known push service"},
      {"https://localhost:8444/x", false, "not a known push service"},
      {"https://127.0.0.1:8443/x", false, "not a known push service"},
      {"https://169.254.169.254/latest", false, "not a known push service"},
  };
  for (const auto& c : cases) {
    const auto e = parse_endpoint(c.url);
    // Each URL here is well formed, so a refusal comes from check_allowed and not from the parser.
    ASSERT_TRUE(e) << c.url;
    const auto verdict = check_allowed(*e, allowed);
    EXPECT_EQ(verdict.has_value(), c.ok) << c.url;
    if (!verdict) {
      EXPECT_NE(verdict.error().message.find(c.says), std::string::npos) << verdict.error().message;
      // The path is the subscription's secret: errors, which may be logged, leave it out.
      EXPECT_EQ(verdict.error().message.find(e->target), std::string::npos)
          << verdict.error().message;
    }
  }
  // An IPv6 address needs both brackets, because its own colons could not be told from the one
  // before a port.
  for (std::string_view bad : {"", ":443", "host:0", "host:x", "a b", "::1", "[::1"})
    EXPECT_FALSE(parse_allow_entry(bad)) << bad;
}

}  // namespace
}  // namespace linkhost::push
