/*
 * Tests the relay HTTP client against a local test server. Each call's HTTP status and JSON
 * envelope of code, message and data is mapped either to a typed result or to an Error with a
 * RemoteKind. Transport failures and 5xx replies are network kind, other non-2xx replies and
 * malformed bodies are protocol kind, and a nonzero code is business kind, except on claim, where
 * it means not ready yet. The tests also check the request shape, path escaping of the status id,
 * and timeouts, refused connections and dropped connections.
 */
#include "relay/client.h"

#include <gtest/gtest.h>

#include "test_http_server.h"

namespace norvalith::relay {
namespace {

using testing_support::TestHTTPServer;

// One row of the BindOutcomes table: the canned reply and the result expected from it.
struct Outcome {
  std::string name;
  int status;
  std::string body;
  RemoteKind kind;         // kNone: success
  std::string text;        // the error text, or a prefix when `prefix` is set
  bool prefix = false;
};

// When prefix is set, rfind(text, 0) == 0 holds only if the message starts with text; otherwise
// the whole message must match.
void ExpectError(const Error& e, const Outcome& c) {
  EXPECT_EQ(e.kind(), c.kind) << c.name;
  if (c.prefix) {
    EXPECT_EQ(e.message().rfind(c.text, 0), 0u) << c.name << ": " << e.message();
  } else {
    EXPECT_EQ(e.message(), c.text) << c.name;
  }
}

TEST(RelayClient, BindOutcomes) {
  TestHTTPServer srv;
  Client client(srv.BaseURL());
  // 300 non-JSON bytes, which is longer than the 200-byte body excerpt the client attaches to
  // errors.
  const std::string html(300, 'h');
  // Empty data gets the whole body in its message, while null data, absent data and a wrongly
  // typed expireTime are matched only by prefix; the 5xx message carries no body, but the 4xx one
  // does.
  const Outcome cases[] = {
      {"ok", 200, R"({"code":0,"message":"","data":{"expireTime":1700000300}})", RemoteKind::kNone, ""},
      {"business", 200, R"({"code":4001,"message":"bad key"})", RemoteKind::kBusiness,
       "relay business error: code=4001 message=bad key"},
      {"empty data", 200, R"({"code":0,"data":{}})", RemoteKind::kProtocol,
       "relay protocol error: bind response missing expireTime (body: {\"code\":0,\"data\":{}})"},
      {"null data", 200, R"({"code":0,"data":null})", RemoteKind::kProtocol,
       "relay protocol error: bind response missing expireTime", true},
      {"no data", 200, R"({"code":0})", RemoteKind::kProtocol, "relay protocol error: parse bind data: ", true},
      {"wrong data type", 200, R"({"code":0,"data":{"expireTime":"soon"}})", RemoteKind::kProtocol,
       "relay protocol error: parse bind data: ", true},
      {"5xx", 503, "down", RemoteKind::kNetwork, "relay network error: relay http 503"},
      {"4xx", 404, "not here", RemoteKind::kProtocol, "relay protocol error: relay http 404 (body: not here)"},
      {"html cut at 200 bytes", 200, html, RemoteKind::kProtocol,
       "relay protocol error: parse bind response: ", true},
  };
  // The same client and server serve every row, and Answer sets the reply for the next request.
  for (const auto& c : cases) {
    srv.Answer(c.status, c.body);
    auto got = client.PostBind({"04ab", "n-1"});
    if (c.kind == RemoteKind::kNone) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->ExpireTime, 1700000300);
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      ExpectError(got.error(), c);
    }
  }
  // Only the first 200 of the 300 bytes appear in the body excerpt, and a protocol error reports
  // code 0.
  srv.Answer(200, html);
  auto cut = client.PostBind({"04ab", "n-1"});
  EXPECT_TRUE(cut.error().message().ends_with("(body: " + html.substr(0, 200) + ")")) << cut.error().message();
  EXPECT_EQ(cut.error().code(), 0);

  // last() records the most recent request, here the bind just made; its encoded body keeps
  // publicKey before nonce.
  auto seen = srv.last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/api/relay/bind");
  EXPECT_EQ(seen.body, R"({"publicKey":"04ab","nonce":"n-1"})");
  EXPECT_EQ(seen.content_type, "application/json");
}

// PostClaim returns an optional inside the result: a nonzero code gives an empty optional instead
// of an error, and an empty encryptedVc still counts as ready.
TEST(RelayClient, ClaimTreatsEveryRefusalAsNotReady) {
  TestHTTPServer srv;
  Client client(srv.BaseURL());
  srv.Answer(200, R"({"code":1,"message":"pending"})");
  auto pending = client.PostClaim({"sig", "n", "17"});
  ASSERT_TRUE(pending.has_value());
  EXPECT_FALSE(pending->has_value());
  // The claim fields are sent as signature, nonce and timestamp, with the timestamp as a JSON
  // string.
  EXPECT_EQ(srv.last().body, R"({"signature":"sig","nonce":"n","timestamp":"17"})");

  srv.Answer(200, R"({"code":0,"data":{"encryptedVc":""}})");
  auto empty = client.PostClaim({"sig", "n", "17"});
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_EQ((*empty)->EncryptedVC, "");

  srv.Answer(200, R"({"code":0,"data":{"encryptedVc":"04AB"}})");
  EXPECT_EQ(client.PostClaim({"s", "n", "1"}).value()->EncryptedVC, "04AB");

  // A 500 with an empty body is a network error, not a not-ready answer.
  srv.Answer(500, "");
  EXPECT_EQ(client.PostClaim({"s", "n", "1"}).error().kind(), RemoteKind::kNetwork);
}

// The id is escaped as one path segment: '/', space, '?', ';' and ',' are percent-encoded, ':',
// '@', '&', '=', '+', '$' and '~' stay literal, and a byte above 0x7F becomes uppercase hex, so
// 0xE4 gives %E4.
TEST(RelayClient, StatusEscapesTheIDAsOneSegment) {
  TestHTTPServer srv;
  Client client(srv.BaseURL());
  srv.Answer(200, R"({"code":0,"data":{"status":1}})");
  EXPECT_EQ(client.GetVCStatus("urn:uuid:ab-12").value(), 1);
  EXPECT_EQ(srv.last().target, "/api/relay/vc/status/urn:uuid:ab-12");
  ASSERT_TRUE(client.GetVCStatus("a/b").has_value());
  EXPECT_EQ(srv.last().target, "/api/relay/vc/status/a%2Fb");
  EXPECT_EQ(EscapePathSegment("a/b c?d;e,f@g&h=i+j$k~l"), "a%2Fb%20c%3Fd%3Be%2Cf@g&h=i+j$k~l");
  EXPECT_EQ(EscapePathSegment("\xe4"), "%E4");

  // A business error exposes the relay's code and message separately from its formatted text.
  srv.Answer(200, R"({"code":7,"message":"no such vc"})");
  auto err = client.GetVCStatus("x");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind(), RemoteKind::kBusiness);
  EXPECT_EQ(err.error().code(), 7);
  EXPECT_EQ(err.error().remote_message(), "no such vc");
}

TEST(RelayClient, TransportFailuresAreNetworkKind) {
  TestHTTPServer srv;
  // A 200 ms client timeout against a reply delayed by 1 s forces the timeout path.
  Client slow(srv.BaseURL(), std::chrono::milliseconds(200));
  srv.Answer(200, R"({"code":0,"data":{"status":0}})", std::chrono::milliseconds(1000));
  auto timed_out = slow.GetVCStatus("x");
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind(), RemoteKind::kNetwork);
  EXPECT_EQ(timed_out.error().message().rfind("relay network error: get vc status: ", 0), 0u)
      << timed_out.error().message();

  // Port 1 on loopback refuses the connection, and the message prefix names the operation that
  // failed.
  Client nowhere("http://127.0.0.1:1");
  auto refused = nowhere.PostBind({"k", "n"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), RemoteKind::kNetwork);
  EXPECT_EQ(refused.error().message().rfind("relay network error: post bind: ", 0), 0u);
}

}  // namespace
}  // namespace norvalith::relay

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace norvalith::relay {
namespace {

// Accepts one connection, reads a little and closes it without answering.
class DroppingPeer {
 public:
  // Binds to port 0 so the kernel picks a free loopback port, which getsockname then reads back.
  DroppingPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Serves at most two connections, reading each request and closing it without a reply.
    thread_ = std::thread([this] {
      for (int i = 0; i < 2; ++i) {  // a client may retry once on a dead connection
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[512];
        (void)!read(c, buf, sizeof buf);
        close(c);
      }
    });
  }
  // Shutting down the listening socket before close makes a pending accept fail, so the thread
  // returns and join does not block.
  ~DroppingPeer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(RelayClient, DroppedConnectionIsNetworkKind) {
  DroppingPeer peer;
  // The five-second timeout is long enough that the failure must come from the dropped connection,
  // not from a timeout.
  Client client(peer.BaseURL(), std::chrono::seconds(5));
  auto got = client.PostClaim({"s", "n", "1"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), RemoteKind::kNetwork);
  EXPECT_EQ(got.error().message().rfind("relay network error: post claim: ", 0), 0u) << got.error().message();
}

}  // namespace
}  // namespace norvalith::relay
