// End to end: TLS between phone and host, and the web listener with its WebSocket.
#include <gtest/gtest.h>

#include "e2e_fixture.hpp"

namespace linkhost::e2e {
namespace {

// A TLS handshake with the daemon by a client limited to `version`, on a socket that gives up
// after five seconds; the handshake's error (none when it succeeded).
error_code handshake_with(std::uint16_t port, int version) {
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context.native_handle(), version);
  SSL_CTX_set_max_proto_version(context.native_handle(), version);
  asio::ssl::stream<asio::ip::tcp::socket> client(io, context);
  error_code ec;
  client.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return ec;
  const timeval five{5, 0};
  ::setsockopt(client.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
  client.handshake(asio::ssl::stream_base::client, ec);
  return ec;
}

TEST_F(LinkhostE2eTest, PhonesReachOnlyTheHostTheyPairedWithAndNothingSecretIsPrinted) {
  auto host = start_host();
  ASSERT_TRUE(host);
  // Under --no-qr standard output (a journal, under systemd) holds the node id, not the token.
  EXPECT_EQ(host->process.out().find(host->qr.token), std::string::npos);
  EXPECT_NE(host->process.out().find("node id " + host->qr.node), std::string::npos);

  // The token is right, the host is not the one this phone paired with.
  const std::string other_node(64, 'e');
  const Ran misled = run(linkphone_program, {"--connect", host->where, "--token", host->qr.token,
                                             "--node", other_node, "ping"});
  EXPECT_EQ(misled.status, 2) << show(misled);
  EXPECT_EQ(misled.out, "");
  EXPECT_NE(misled.err.find("host key does not match the paired node id"), std::string::npos);
  EXPECT_NE(misled.err.find(other_node), std::string::npos) << misled.err;
  EXPECT_NE(misled.err.find(host->qr.node), std::string::npos) << misled.err;

  struct Case {
    std::vector<std::string> args;
    std::string complaint;  // on standard error, exit status 2
  };
  const Case refused[] = {
      {{"--token", host->qr.token, "ping"}, "--token needs --node HEX"},
      {{"--plaintext", "--token", host->qr.token, "ping"}, "linkphone: "},  // not TLS: no answer
      {{"--qr", host->payload, "--node", other_node, "ping"}, "--node differs"},
      {{"--qr", host->payload, "--token", "t", "ping"}, "give one of --token, --qr and --qr-file"},
      {{"ping"}, "no pairing credentials"},
      {{"--qr-file", "/dev/null", "ping"}, "no pairing payload or token given"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args = {"--connect", host->where};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ran ran = run(linkphone_program, args);
    EXPECT_EQ(ran.status, 2) << show(ran);
    EXPECT_NE(ran.err.find(c.complaint), std::string::npos) << show(ran);
  }

  // The payload from a file or from the environment, so that it stays out of the process list.
  const fs::path payload_file = dir_.path() / "payload.txt";
  ASSERT_TRUE(files::replace_file(payload_file, host->payload + "\n"));
  const Ran from_file = run(linkphone_program,
                            {"--connect", host->where, "--qr-file", payload_file.string(), "ping"});
  EXPECT_EQ(from_file.out, R"({"result":"pong"})"
                           "\n")
      << show(from_file);
  ::setenv("LINKPHONE_QR", host->payload.c_str(), 1);
  const Ran from_env = run(linkphone_program, {"--connect", host->where, "ping"});
  ::unsetenv("LINKPHONE_QR");
  EXPECT_EQ(from_env.out, R"({"result":"pong"})"
                          "\n")
      << show(from_env);
}

TEST_F(LinkhostE2eTest, PlaintextIsServedOnlyOnLoopback) {
  const Ran beyond = run(linkhost_program, {"--state", state_.string(), "--listen", "0.0.0.0:0",
                                            "--no-qr", "--plaintext", "--vorn", vorn_});
  EXPECT_EQ(beyond.status, 1) << show(beyond);
  EXPECT_NE(beyond.err.find("--plaintext is accepted only with a loopback --listen address"),
            std::string::npos)
      << show(beyond);

  auto host = start_host({"--plaintext"});
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->said("(plaintext, loopback only)"));
  const Ran pong = phone(*host, {"ping"});
  EXPECT_EQ(pong.out, R"({"result":"pong"})"
                      "\n")
      << show(pong);
}

TEST_F(LinkhostE2eTest, StalledAndRefusedHandshakesAreClosedAndReportedAtMostOnceAMinute) {
  auto host = start_host({"--frame-timeout", "1"});
  ASSERT_TRUE(host);
  // A client that says nothing is closed at the handshake deadline, not before.
  auto stalled = Client::tcp(host->port);
  ASSERT_TRUE(stalled.connected());
  EXPECT_FALSE(stalled.ends_within(std::chrono::milliseconds(500)));
  EXPECT_TRUE(stalled.ends_within(std::chrono::seconds(5)));
  EXPECT_TRUE(host->said("TLS handshake with 1 phone connection failed"));

  // TLS 1.2 is refused; TLS 1.3 without a protocol (as `openssl s_client` connects) is served.
  EXPECT_TRUE(handshake_with(host->port, TLS1_2_VERSION));
  EXPECT_TRUE(handshake_with(host->port, TLS1_2_VERSION));
  EXPECT_FALSE(handshake_with(host->port, TLS1_3_VERSION));

  // The two refusals are held back for the rest of the minute, and told with their count when
  // the daemon stops.
  const Ran pong = phone(*host, {"ping"});
  EXPECT_EQ(pong.status, 0) << show(pong);
  EXPECT_EQ(occurrences(host->process.err(), "TLS handshake"), 1u) << host->process.err();
  EXPECT_EQ(host->process.stop(SIGTERM), 0);
  EXPECT_NE(host->process.err().find("TLS handshakes with 2 phone connections failed (the last: "
                                     "unsupported protocol"),
            std::string::npos)
      << host->process.err();
}

// The web listener's port, from its "web listening on SCHEME://127.0.0.1:PORT" line.
std::uint16_t web_port(const Host& host, std::string_view scheme = "http") {
  const std::string listening = "web listening on " + std::string(scheme) + "://127.0.0.1:";
  const std::string err = host.process.err();
  const auto at = err.find(listening);
  return at == std::string::npos
             ? 0
             : static_cast<std::uint16_t>(std::stoul(err.substr(at + listening.size())));
}

// The status line and headers of the next HTTP response, up to the blank line.
std::string response_head(Client& c) {
  std::string head;
  while (auto line = c.read_line()) {
    if (*line == "\r") break;
    head += *line + "\n";
  }
  return head;
}

std::string upgrade_request(std::string_view origin, std::string_view host = "127.0.0.1") {
  return "GET /link HTTP/1.1\r\nHost: " + std::string(host) +
         "\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\nOrigin: " +
         std::string(origin) + "\r\n\r\n";
}

// A client's binary WebSocket message (masked with a zero key, so the payload is as it is).
std::string ws_message(std::string_view payload) {
  std::string out = "\x82";
  out += static_cast<char>(0x80 | payload.size());  // payloads under 126 bytes
  out += std::string(4, '\0');
  out += payload;
  return out;
}

TEST_F(LinkhostE2eTest, WebListenerServesThePageAndRefusesTheRest) {
  auto host = start_host({"--plaintext", "--web", "127.0.0.1:0"});
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->said("web listening on http://127.0.0.1:"));
  const std::uint16_t port = web_port(*host);
  const std::string body(100'000, 'x');  // more than the socket takes unread before a reset
  const struct {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"DELETE / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n" + body,
       "HTTP/1.1 405 Method Not Allowed"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n" + body,
       "HTTP/1.1 413 Payload Too Large"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", "HTTP/1.1 421 Misdirected Request"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 421 Misdirected Request"},
      {upgrade_request("http://evil.example", "evil.example"), "HTTP/1.1 421 Misdirected Request"},
      {upgrade_request("http://evil.example"), "HTTP/1.1 403 Forbidden"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    auto browser = Client::tcp(port);
    ASSERT_TRUE(browser.write(c.request));
    const std::string head = response_head(browser);
    EXPECT_TRUE(head.starts_with(c.status + "\r")) << head;
    EXPECT_NE(head.find("Content-Security-Policy: default-src 'self'"), std::string::npos) << head;
    // A refusal is followed by the end of the connection, not by a reset that could lose it.
    if (!c.status.ends_with("200 OK") && !c.status.ends_with("404 Not Found")) {
      EXPECT_TRUE(browser.read_line());  // the refusal's one line
      EXPECT_TRUE(browser.ends_within());
    }
  }
}

// Behind a reverse proxy the browser sends the proxy's name as Host and its origin: the link
// opens to the origin of --web-url and to nothing else.
TEST_F(LinkhostE2eTest, TheLinkOpensToTheOriginOfTheWebUrl) {
  auto host = start_host(
      {"--plaintext", "--web", "127.0.0.1:0", "--web-url", "https://phone.example.net/"});
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->said("web listening on http://127.0.0.1:"));
  const struct {
    const char* origin;
    const char* host;
    const char* status;
  } cases[] = {
      {"https://phone.example.net", "phone.example.net", "HTTP/1.1 101"},
      {"https://phone.example.net", "127.0.0.1", "HTTP/1.1 101"},
      {"http://phone.example.net", "127.0.0.1", "HTTP/1.1 403"},
      {"https://phone.example.net:8443", "phone.example.net", "HTTP/1.1 403"},
      {"https://evil.example", "phone.example.net", "HTTP/1.1 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " " + c.host);
    auto browser = Client::tcp(web_port(*host));
    ASSERT_TRUE(browser.write(upgrade_request(c.origin, c.host)));
    EXPECT_TRUE(response_head(browser).starts_with(c.status));
  }
}

TEST_F(LinkhostE2eTest, WebSocketCarriesTheLinkAndChecksTheToken) {
  auto host = start_host({"--plaintext", "--web", "127.0.0.1:0"});
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->said("web listening on http://127.0.0.1:"));
  auto browser = Client::tcp(web_port(*host));
  ASSERT_TRUE(browser.write(upgrade_request("http://127.0.0.1")));
  const std::string head = response_head(browser);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  const std::string ping = frame_of(request::Ping{host->qr.token});
  const std::string wrong = frame_of(request::Ping{"wrong"});
  ASSERT_TRUE(browser.write(ws_message(ping.substr(0, 3)) + ws_message(ping.substr(3))));
  for (const std::string& expected :
       {pong, std::string(R"({"result":"error","message":"unauthorized"})")}) {
    auto header = browser.read_exactly(2);
    ASSERT_TRUE(header);
    EXPECT_EQ((*header)[0], '\x82');
    auto payload = browser.read_exactly(static_cast<unsigned char>((*header)[1]));
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->substr(4), expected);
    if (expected == pong) {
      ASSERT_TRUE(browser.write(ws_message(wrong)));
    }
  }
}

// The payload of the next binary WebSocket message from the host (unmasked, under 64 KiB).
std::optional<std::string> ws_payload(Client& c) {
  auto header = c.read_exactly(2);
  if (!header || (*header)[0] != '\x82') return std::nullopt;
  std::size_t size = static_cast<unsigned char>((*header)[1]);
  if (size == 126) {
    auto extended = c.read_exactly(2);
    if (!extended) return std::nullopt;
    size = static_cast<unsigned char>((*extended)[0]) * 256u +
           static_cast<unsigned char>((*extended)[1]);
  }
  return c.read_exactly(size);
}

// A stop closes an idle browser connection at once, and lets one whose request is under way have
// its answer first, as for phones.
TEST_F(LinkhostE2eTest, AStopAnswersABusyBrowserAndClosesAnIdleOne) {
  const fs::path started = dir_.path() / "started";
  const std::string sleepy = script("sleepy-vorn", "touch '" + started.string() + "'\nsleep 60");
  auto host = start_host({"--plaintext", "--web", "127.0.0.1:0", "--vorn", sleepy});
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->said("web listening on http://127.0.0.1:"));
  auto open_link = [&] {
    auto browser = Client::tcp(web_port(*host));
    EXPECT_TRUE(browser.write(upgrade_request("http://127.0.0.1")));
    EXPECT_TRUE(response_head(browser).starts_with("HTTP/1.1 101"));
    return browser;
  };
  auto busy = open_link();
  auto idle = open_link();
  const std::string send = frame_of(request::Send{host->qr.token, "bob", "me", "{}", "hi"});
  std::string messages;  // in pieces under 126 bytes, the most ws_message sends
  for (std::size_t at = 0; at < send.size(); at += 100)
    messages += ws_message(send.substr(at, 100));
  ASSERT_TRUE(busy.write(messages));
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }));

  ::kill(host->process.pid(), SIGTERM);
  EXPECT_TRUE(idle.ends_within());
  const auto answer = ws_payload(busy);
  ASSERT_TRUE(answer) << "the busy browser was closed without its answer";
  EXPECT_NE(error_in(answer->substr(4)).find("was ended: the host is stopping"), std::string::npos)
      << *answer;
  const auto stopped = host->process.wait_exit();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(exited_with(*stopped, 0)) << describe_status(*stopped);
}

TEST_F(LinkhostE2eTest, WebConnectionsCountAgainstTheConnectionLimit) {
  auto host = start_host({"--plaintext", "--web", "127.0.0.1:0", "--max-connections", "1"});
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->said("web listening on http://127.0.0.1:"));
  auto browser = Client::tcp(web_port(*host));
  ASSERT_TRUE(browser.write("HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));  // an answer without a body
  EXPECT_TRUE(response_head(browser).starts_with("HTTP/1.1 200"));
  // A phone takes the place of the browser, which presented no credential; once the phone has,
  // a second browser finds no place.
  auto phone = Client::tcp(host->port);
  EXPECT_TRUE(browser.ends_within());
  ASSERT_TRUE(phone.write(frame_of(request::Ping{host->qr.token})));
  EXPECT_EQ(phone.read_frame(), R"({"result":"pong"})");
  auto second = Client::tcp(web_port(*host));
  EXPECT_TRUE(second.ends_within());
  EXPECT_TRUE(host->said("browser connection refused: 1 connections are open"));
}

TEST_F(LinkhostE2eTest, WebCertificateWithoutItsKeyIsRefusedAtStart) {
  Running host(linkhost_program, {"--state", state_.string(), "--plaintext", "--listen",
                                  "127.0.0.1:0", "--web", "127.0.0.1:0", "--web-cert",
                                  (state_ / "x.pem").string(), "--vorn", vorn_, "--no-qr"});
  const auto status = host.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(exited_with(*status, 1));
  EXPECT_NE(host.err().find("--web-cert and --web-key go together"), std::string::npos)
      << host.err();
}

TEST_F(LinkhostE2eTest, TheSelfSignedWebCertificateIsMadeOnceOwnerOnlyAndAgainForNewNames) {
  std::string first_print;
  for (int run = 0; run < 3; ++run) {
    std::vector<std::string> args = {"--plaintext", "--web", "127.0.0.1:0", "--web-https"};
    // The third run serves one more name: the certificate is made again to carry it.
    if (run == 2) args.insert(args.end(), {"--web-url", "https://phone.example.net"});
    auto host = start_host(args);
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->said("web listening on https://127.0.0.1:"));
    if (run == 0) {
      // A browser's failed handshake is counted and told as a browser's, not a phone's.
      auto plain = Client::tcp(web_port(*host, "https"));
      ASSERT_TRUE(plain.connected());
      plain.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      EXPECT_TRUE(plain.ends_within(std::chrono::seconds(5)));
      EXPECT_TRUE(host->said("TLS handshake with 1 browser connection failed"));
    }
    const std::string err = host->process.err();
    const auto at = err.find("fingerprint ");
    ASSERT_NE(at, std::string::npos) << err;
    const std::string print = err.substr(at + 12, 95);
    EXPECT_EQ(occurrences(err, "made a self-signed web certificate"), run == 0 ? 1u : 0u) << err;
    EXPECT_EQ(occurrences(err, "made the self-signed web certificate again"), run == 2 ? 1u : 0u)
        << err;
    if (run == 0) {
      first_print = print;
      EXPECT_NE(err.find("for 127.0.0.1"), std::string::npos) << err;
    }
    // Kept while the names stay: the browser's exception for it still holds.
    if (run < 2) {
      EXPECT_EQ(print, first_print);
    } else {
      EXPECT_NE(print, first_print);
      EXPECT_NE(err.find("phone.example.net"), std::string::npos) << err;
    }
  }
  for (const char* name : {"web-cert.pem", "web-key.pem"})
    EXPECT_EQ(fs::status(state_ / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
}

}  // namespace
}  // namespace linkhost::e2e
