// The cloud service's transport against the test double: the verbs the account and sync need, 204
// without a body, the origins it talks to, and what it refuses before anything leaves.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "release_double.hpp"
#include "shell/cloud.hpp"

namespace kavrin::shell::cloud {
namespace {

Request req(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
            HttpHeaders headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}}) {
  return Request{std::move(method), std::move(path), std::move(headers), std::move(body)};
}

std::string bearer_after_register(const ReleaseDouble& d) {
  Answer a = send(d.base(), req("POST", "/api/v1/auth/register",
                                R"({"email":"cloud@test.example","password":"long enough pw","display_name":"T"})"));
  EXPECT_EQ(a.status, 201) << a.body;
  return "Bearer " + Json::parse(a.body).at("access").get<std::string>();
}

TEST(CloudTransport, EveryVerbReachesTheServiceAnd204HasNoBody) {
  ReleaseDouble d;
  std::string auth = bearer_after_register(d);
  HttpHeaders h{{"Authorization", auth}, {"Content-Type", "application/json"}, {"Accept", "application/json"}};

  Answer put = send(d.base() + "/", req("PUT", "/api/v1/vault/", R"({"kdf_salt":"s"})", h));
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(Json::parse(put.body).at("kdf_salt"), "s");
  Answer got = send(d.base(), req("GET", "/api/v1/vault/", std::nullopt, h));
  EXPECT_EQ(Json::parse(got.body).at("kdf_salt"), "s");

  Answer dev = send(d.base(), req("POST", "/api/v1/auth/devices/", R"({"name":"box","platform":"linux"})", h));
  ASSERT_EQ(dev.status, 201) << dev.body;
  std::string id = Json::parse(dev.body).at("id");
  Answer patched = send(d.base(), req("PATCH", "/api/v1/auth/devices/" + id + "/", R"({"name":"renamed"})", h));
  EXPECT_EQ(Json::parse(patched.body).at("name"), "renamed");
  Answer deleted = send(d.base(), req("DELETE", "/api/v1/auth/devices/" + id + "/", std::nullopt, h));
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  Answer gone = send(d.base(), req("DELETE", "/api/v1/auth/devices/" + id + "/", std::nullopt, h));
  EXPECT_EQ(gone.status, 404) << "an error answer is an answer, not a failure";
  EXPECT_EQ(Json::parse(gone.body).at("error").at("code"), "not_found");

  auto log = d.requests();
  ASSERT_GE(log.size(), 7u);
  EXPECT_EQ(log[1], "PUT /api/v1/vault/");
  EXPECT_EQ(log[4], "PATCH /api/v1/auth/devices/" + id + "/");
  EXPECT_EQ(log[5], "DELETE /api/v1/auth/devices/" + id + "/");
}

TEST(CloudTransport, OnlyHttpsOrLoopbackHttpOrigins) {
  struct Case {
    const char* origin;
    bool ok;
  } cases[] = {
      {"https://cloud.example.com", true}, {"https://cloud.example.com:8443/", true}, {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1", true},          {"http://cloud.example.com", false},       {"http://localhost:80", false},
      {"http://127.0.0.1.evil.com", false}, {"http://127.0.0.1:80@evil.com", false},  {"http://10.0.0.1", false},
      {"ftp://127.0.0.1", false},          {"https://", false},                       {"", false},
      {"https://a.example/api", false},    {"http://127.0.0.1:x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_allowed(c.origin), c.ok) << c.origin;
}

TEST(CloudTransport, NothingLeavesWithoutAnAllowedOriginOrForARefusedRequest) {
  ReleaseDouble d;
  auto refused = [](const std::string& origin, const Request& r) {
    try {
      send(origin, r);
    } catch (const CloudError& e) {
      return std::string(e.what());
    }
    return std::string("sent");
  };
  EXPECT_EQ(refused("", req("GET", "/api/v1/meta/health")), kNotConfigured);
  std::string plain = "http://localhost:" + d.base().substr(d.base().rfind(':') + 1);
  EXPECT_EQ(refused(plain, req("GET", "/api/v1/meta/health")), kNotConfigured) << "plain http beyond 127.0.0.1";
  EXPECT_EQ(refused(d.base(), req("TRACE", "/api/v1/meta/health")), "the method TRACE cannot be sent");
  for (const char* path : {"//evil.example/x", "api/v1", "/a b", "/a#b", "/a\\b", "/"})
    EXPECT_NE(refused(d.base(), req("GET", path)).find("is not a path of the cloud service"), std::string::npos) << path;
  EXPECT_EQ(refused(d.base(), req("GET", "/api/v1/meta/health", std::nullopt, {{"Cookie", "x"}})),
            "the header Cookie cannot be sent");
  EXPECT_TRUE(d.requests().empty());
}

TEST(CloudTransport, ATransportFailureIsANetworkError) {
  // A port that was free a moment ago: bound, read, closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  try {
    send("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), req("GET", "/api/v1/meta/health"));
    ADD_FAILURE() << "a closed port answered";
  } catch (const CloudError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("network error: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace kavrin::shell::cloud
