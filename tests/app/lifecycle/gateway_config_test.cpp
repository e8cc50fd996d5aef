/*
 * Checks three inputs a gateway depends on: the extra HTTPS origin, the stored password record and
 * the config file. The origin and password tests work on values in memory, while the config test
 * goes through real files in a temporary directory. The password and config tests meet in the
 * record under "auth": the password generated with a new config must verify against it. A config
 * is created on the first load and read back unchanged on later ones.
 */
#include "app/lifecycle/gateway_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/failure.hpp"
#include "features/auth/password_record.hpp"

namespace fs = std::filesystem;
using namespace pelorin;

TEST(ExtraOrigin, AcceptsOnlyBareHttpsOrigins) {
  struct Case {
    const char* origin;
    bool ok;
  };
  // The refused entries each break one part of the form: a trailing slash already counts as a
  // path, 99999 is above the highest port 65535, a colon needs digits after it, and the scheme
  // must be lower case.
  const Case cases[] = {
      {"https://phone.example.com", true},
      {"https://phone.example.com:8443", true},
      {"https://[2001:db8::1]:443", true},
      {"https://a-b.example.org", true},
      {"https://phone.example.com/", false},
      {"https://phone.example.com/app", false},
      {"http://phone.example.com", false},
      {"https://phone.example.com?x", false},
      {"https://phone.example.com#f", false},
      {"https://user@phone.example.com", false},
      {"https://", false},
      {"https://:443", false},
      {"https://phone.example.com:", false},
      {"https://phone.example.com:99999", false},
      {"https://phone.example.com:8a", false},
      {"HTTPS://phone.example.com", false},
      {"https://ph one.example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    if (c.ok) {
      EXPECT_NO_THROW(app::validate_extra_origin(c.origin));
    } else {
      try {
        app::validate_extra_origin(c.origin);
        // ADD_FAILURE lets the loop go on to the remaining origins, where FAIL would leave the
        // test at the first one wrongly accepted.
        ADD_FAILURE() << "accepted";
      } catch (const InvalidInput& e) {
        EXPECT_EQ(e.message(), "额外 origin 必须是完整 HTTPS 源且不能有路径");
      }
    }
  }
}

TEST(PasswordRecord, VerifiesOnlyTheRightPasswordAndRefusesBrokenRecords) {
  const Json record = auth::make_password_record("correct horse 电池");
  EXPECT_TRUE(auth::verify_password(record, "correct horse 电池"));
  EXPECT_FALSE(auth::verify_password(record, "correct horse"));
  for (const char* key : {"salt", "hash", "iterations"}) {
    // Each round starts from a fresh copy, so exactly one field is missing at a time. A broken
    // record has to answer false and not throw.
    Json broken = record;
    broken.erase(key);
    EXPECT_FALSE(auth::verify_password(broken, "correct horse 电池")) << key;
  }
  Json bad_salt = record;
  bad_salt["salt"] = "zz";
  EXPECT_FALSE(auth::verify_password(bad_salt, "correct horse 电池"));
}

TEST(GatewayConfig, CreatesOnceAndSavesWholeFile) {
  // The process id keeps test processes that run at once apart, and the remove_all below clears
  // what an earlier process with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("pelorin-config-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // Neither the directory nor "sub" exists yet, so the first load must create the parents too.
  const fs::path path = dir / "sub" / "config.json";
  auto first = app::load_or_create_config(path, "gw --set-password");
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.generated_password.size(), 24u);
  EXPECT_TRUE(auth::verify_password(first.config["auth"], first.generated_password));
  EXPECT_TRUE(fs::exists(app::first_login_path(path.parent_path())));

  // An equal config means the password record was read back, not generated again, so the first
  // password stays valid.
  auto second = app::load_or_create_config(path, "gw --set-password");
  EXPECT_FALSE(second.created);
  EXPECT_EQ(second.config, first.config);

  second.config["localAccess"] = false;
  app::save_config(path, second.config);
  EXPECT_EQ(app::load_or_create_config(path, "x").config["localAccess"], false);
  // A finished save must leave no temporary file beside the config.
  for (const auto& entry : fs::directory_iterator(path.parent_path()))
    EXPECT_EQ(entry.path().extension() == ".tmp", false) << entry.path();
  fs::remove_all(dir);
}
