/*
 * Exercises ServerList over a freshly migrated database. Endpoints are written directly with
 * Create, then a ServerList reads them and returns them behind a synthesized default server on
 * port 5201, marking each stored one Disabled or not. The tests cover the enable rules (the
 * secondary limit, inactive entries, the default's port, and port or interface clashes) and the
 * validation shared by AddServer and UpdateServer. They also cover how updates and deletes
 * invalidate the cached list that CheckRefreshServerList reloads.
 */
#include "l4server/server_list.hpp"

#include <gtest/gtest.h>

#include "store/repository.hpp"
#include "store/schemas.hpp"
#include "support/test_support.hpp"

namespace agent::l4server {
namespace {

class ServerListTest : public ::testing::Test {
protected:
  // Every test gets its own database file in a new temporary directory; MigrateServer yields no
  // error on success, so the schema exists before any Create.
  void SetUp() override {
    auto db = Database::Open(dir_.Join("server.db"));
    ASSERT_TRUE(db.ok());
    db_ = *db;
    ASSERT_FALSE(MigrateServer(*db_));
  }
  // Writes an endpoint straight to the database, not through ServerList's rules; the returned copy
  // holds whatever Create filled in, such as the Id that UpdateDeleteAndCache later updates and
  // deletes.
  L4TestingEndpoint store(std::string name, int64_t port, std::string iface, bool active) {
    L4TestingEndpoint ep;
    ep.Name = std::move(name);
    ep.Port = port;
    ep.Interface = std::move(iface);
    ep.Active = active;
    EXPECT_FALSE(Create(*db_, ep));
    return ep;
  }
  // "name:disabled" of every stored server in list order, the default first.
  static std::string summary(const std::vector<L4TestingEndpoint>& list) {
    std::string out;
    for (const auto& ep : list)
      out += ep.Name + ":" + (ep.Disabled ? "off" : "on") + " ";
    return out;
  }

  test::TempDir dir_;
  std::shared_ptr<Database> db_;
};

TEST_F(ServerListTest, EnableRules) {
  struct Stored {
    const char* name;
    int64_t port;
    const char* iface;
    bool active;
  };
  struct Case {
    const char* what;
    int64_t maxSecondary;
    std::vector<Stored> stored;
    std::string want;
  };
  // In the expected strings the entries follow port order and, on equal ports, the order stored.
  // An unbound server on a port takes it for every interface, so a later bound one is off, while a
  // bound one stored first still lets an unbound one in. Port 5201 belongs to the default, and a
  // limit of 0 turns every secondary off.
  const std::vector<Case> cases = {
      {"max secondary",
       1,
       {{"a", 5203, "", true}, {"b", 5202, "", true}},
       "Default:on b:on a:off "},
      {"inactive and default port",
       4,
       {{"a", 5202, "", false}, {"b", 5201, "", true}},
       "Default:on b:off a:off "},
      {"unbound first takes the port",
       4,
       {{"a", 5300, "", true}, {"b", 5300, "eth1", true}},
       "Default:on a:on b:off "},
      {"bound first leaves the port",
       4,
       {{"a", 5300, "eth1", true}, {"b", 5300, "", true}},
       "Default:on a:on b:on "},
      {"same interface twice",
       4,
       {{"a", 5300, "eth1", true}, {"b", 5300, "eth1", true}},
       "Default:on a:on b:off "},
      {"none allowed", 0, {{"a", 5202, "", true}}, "Default:on a:off "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows from the previous case are cleared with an always-true condition, and a new ServerList
    // is built so it reads only this case's rows.
    ASSERT_TRUE(DeleteWhere<L4TestingEndpoint>(*db_, "1 = 1", {}).ok());
    for (const auto& s : c.stored)
      store(s.name, s.port, s.iface, s.active);
    ServerList list(db_, c.maxSecondary, Logger());
    auto servers = list.GetServers();
    ASSERT_TRUE(servers.ok());
    EXPECT_EQ(summary(*servers), c.want);
    // Whatever is stored, the first entry is the default on 5201 and is the same server
    // DefaultServer returns.
    EXPECT_TRUE(servers->front().Default);
    EXPECT_EQ(servers->front().Port, 5201);
    EXPECT_EQ(servers->front().Id, list.DefaultServer().Id);
  }
}

TEST_F(ServerListTest, AddAndUpdateValidation) {
  ServerList list(db_, 4, Logger());
  struct Case {
    int64_t port;
    const char* name;
    const char* iface;
    const char* want; // empty: accepted
  };
  // The cases place accepted ports at 1024 to 49999 with 5201 excluded, and allow only letters and
  // digits in an interface name; every error text carries the prefix shown.
  const std::vector<Case> cases = {
      {5201, "a", "", "validation error: \ninvalid port"},
      {80, "a", "", "validation error: \ninvalid port"},
      {50000, "a", "", "validation error: \ninvalid port"},
      {1023, "a", "", "validation error: \ninvalid port"},
      {5202, "", "", "validation error: \nname is required"},
      {5202, "a", "eth-0", "validation error: \ninterface name may hold only letters and digits"},
      {5202, "a", "eth 0", "validation error: \ninterface name may hold only letters and digits"},
      {1024, "a", "eth0", ""},
      {49999, "a", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.port) + " " + c.name + " " + c.iface);
    L4TestingEndpoint ep;
    ep.Port = c.port;
    ep.Name = c.name;
    ep.Interface = c.iface;
    auto added = list.AddServer(ep);
    EXPECT_EQ(added.ok() ? "" : added.error().Text(), c.want);
    if (!added.ok()) {
      EXPECT_TRUE(Is(added.error(), ErrValidation()));
    }
    // A rejected add yields no stored endpoint, so the update is handed the same fields with an Id
    // set, which makes it reach validation instead of stopping at the missing-Id check; an
    // accepted add passes the stored endpoint back.
    auto updated = list.UpdateServer(added.ok() ? *added : [&] {
      ep.Id = "some-id";
      return ep;
    }());
    // A non-empty expectation means the update must fail with the same text as the add.
    if (*c.want) {
      EXPECT_EQ(updated.error().Text(), c.want);
    }
  }
  L4TestingEndpoint noId;
  noId.Port = 5202;
  noId.Name = "a";
  EXPECT_EQ(list.UpdateServer(noId).error().Text(), "validation error: \nno id provided in update");
}

TEST_F(ServerListTest, AddAnswersDisabledByCurrentPortMap) {
  L4TestingEndpoint held = store("held", 5300, "", true);
  ServerList list(db_, 4, Logger());
  // Loading the list first gives ServerList its view of the port held by the stored server before
  // any add.
  ASSERT_TRUE(list.GetServers().ok());
  struct Case {
    int64_t port;
    const char* iface;
    bool active;
    bool disabled;
  };
  // held sits unbound on 5300, so 5300 on any interface is answered disabled; an inactive server
  // is disabled even on a free port, and only the active one on 5301 is enabled.
  for (const Case& c : std::vector<Case>{{5300, "", true, true},
                                         {5300, "eth1", true, true},
                                         {5301, "", false, true},
                                         {5301, "", true, false}}) {
    L4TestingEndpoint ep;
    ep.Name = "n";
    ep.Port = c.port;
    ep.Interface = c.iface;
    ep.Active = c.active;
    ep.Id = "client-chosen";
    auto added = list.AddServer(ep);
    ASSERT_TRUE(added.ok());
    EXPECT_EQ(added->Disabled, c.disabled) << c.port << c.iface;
    // The client's Id is replaced by a new, non-empty one.
    EXPECT_NE(added->Id, "client-chosen");
    EXPECT_FALSE(added->Id.empty());
  }
}

TEST_F(ServerListTest, UpdateDeleteAndCache) {
  L4TestingEndpoint ep = store("a", 5202, "", true);
  ServerList list(db_, 4, Logger());
  // A forced load gives the default plus a.
  list.CheckRefreshServerList(true);
  ASSERT_EQ(list.Servers().size(), 2u);

  ep.Port = 5210;
  ep.Interface = "eth0";
  auto updated = list.UpdateServer(ep);
  ASSERT_TRUE(updated.ok());
  // The update invalidated the cache: the next refresh reloads without being forced.
  list.CheckRefreshServerList(false);
  EXPECT_EQ(list.Servers()[1].Port, 5210);
  EXPECT_EQ(list.Servers()[1].Interface, "eth0");

  L4TestingEndpoint ghost = ep;
  ghost.Id = "nobody";
  // An Id that is not stored gives ErrNotFound rather than a validation error.
  EXPECT_TRUE(Is(list.UpdateServer(ghost).error(), ErrNotFound()));

  EXPECT_EQ(list.DeleteServer(list.DefaultServer().Id).Text(),
            "unable to delete the default server");
  // Deleting an unknown Id is not an error; deleting a leaves only the default after the next
  // unforced refresh.
  EXPECT_FALSE(list.DeleteServer("nobody"));
  EXPECT_FALSE(list.DeleteServer(ep.Id));
  list.CheckRefreshServerList(false);
  EXPECT_EQ(list.Servers().size(), 1u);
}

} // namespace
} // namespace agent::l4server
