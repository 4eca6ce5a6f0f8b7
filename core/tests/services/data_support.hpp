// Shared by the data-store suites: the real PostgreSQL cluster and Redis server behind the suite's
// loopback sshd, started for the suite when they are not running and stopped again after it.
#pragma once
#include "../../../testenv/data_stores.hpp"
#include "services_support.hpp"

namespace kavrin::testing {

// The non-empty lines of a text.
inline std::vector<std::string> split_text_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream ss(text);
  for (std::string line; std::getline(ss, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// The call's arguments with more added.
inline Json with(const Json& base, Json extra) {
  Json j = base;
  j.update(extra);
  return j;
}

// Everything a suite creates in the cluster is named with this prefix and swept before and after.
inline constexpr const char* kPgPrefix = "kvtest_";

inline void sweep_pg_objects() {
  auto dbs = te::PgCluster::sql(std::string("SELECT datname FROM pg_database WHERE datname LIKE '") + kPgPrefix +
                                "%';");
  for (auto line : split_text_lines(dbs)) te::PgCluster::sql("DROP DATABASE IF EXISTS \"" + line + "\" WITH (FORCE);");
  auto roles = te::PgCluster::sql(std::string("SELECT rolname FROM pg_roles WHERE rolname LIKE '") + kPgPrefix +
                                  "%' OR rolname = 'pgkvtest';");
  for (auto line : split_text_lines(roles)) te::PgCluster::sql("DROP ROLE IF EXISTS \"" + line + "\";");
  te::PgCluster::sql("ALTER ROLE postgres RESET standard_conforming_strings;");
}

class PostgresSuite : public FakeServerSuite {
 protected:
  static void SetUpTestSuite() {
    FakeServerSuite::SetUpTestSuite();
    cluster_ = new te::PgCluster();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
    FakeServerSuite::TearDownTestSuite();
  }
  void SetUp() override {
    FakeServerSuite::SetUp();
    sweep_pg_objects();
  }
  void TearDown() override {
    sweep_pg_objects();
    FakeServerSuite::TearDown();
  }
  static std::string sql(const std::string& script, const std::string& db = "postgres") {
    return te::PgCluster::sql(script, db);
  }
  static inline te::PgCluster* cluster_ = nullptr;
};

class RedisSuite : public FakeServerSuite {
 protected:
  static void SetUpTestSuite() {
    FakeServerSuite::SetUpTestSuite();
    redis_ = new te::RedisServer();
  }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
    FakeServerSuite::TearDownTestSuite();
  }
  void SetUp() override {
    FakeServerSuite::SetUp();
    te::RedisServer::cli({"FLUSHALL"});
  }
  static std::string cli(const std::vector<std::string>& args, const std::string& input = {}) {
    return te::RedisServer::cli(args, input);
  }
  static inline te::RedisServer* redis_ = nullptr;
};

}  // namespace kavrin::testing
