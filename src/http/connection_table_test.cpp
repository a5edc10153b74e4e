// The connection table without sockets: admission within the budget and the per-device share,
// and which connection makes room.
#include "http/connection_table.h"

#include <gtest/gtest.h>

namespace http {
namespace {

using Entry = std::shared_ptr<ConnectionEntry>;

Entry local() { return std::make_shared<ConnectionEntry>("127.0.0.1", true); }
Entry fromDevice(const std::string& address) { return std::make_shared<ConnectionEntry>(address, false); }

class ConnectionTableTest : public ::testing::Test {
 protected:
  // Admits `connection`; the victims it made.
  std::vector<Entry> admit(const Entry& connection, bool expectAdmitted = true) {
    std::vector<Entry> victims;
    EXPECT_EQ(table_.admit(connection, victims), expectAdmitted);
    return victims;
  }

  ConnectionTable table_{/*perDevice=*/2};
};

TEST_F(ConnectionTableTest, WithoutABudgetEveryLocalConnectionIsAdmitted) {
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(admit(local()).empty());
}

TEST_F(ConnectionTableTest, AFullTableClosesTheConnectionThatWaitedLongest) {
  table_.setBudget(2);
  const Entry first = local(), second = local(), third = local();
  admit(first);
  admit(second);
  const auto victims = admit(third);
  ASSERT_EQ(victims.size(), 1u);
  EXPECT_EQ(victims[0], first);
  // The victim's session learns of it when it next has a request to answer.
  EXPECT_FALSE(table_.markBusy(*first));
  EXPECT_TRUE(table_.markBusy(*second));
}

TEST_F(ConnectionTableTest, BusyConnectionsAreNeverChosen) {
  table_.setBudget(2);
  const Entry first = local(), second = local();
  admit(first);
  admit(second);
  ASSERT_TRUE(table_.markBusy(*first));
  // The first is answering a request, so the second makes room although it came later.
  auto victims = admit(local());
  ASSERT_EQ(victims.size(), 1u);
  EXPECT_EQ(victims[0], second);
}

TEST_F(ConnectionTableTest, AFullTableOfBusyConnectionsRefusesTheNewOne) {
  table_.setBudget(1);
  const Entry busy = local();
  admit(busy);
  ASSERT_TRUE(table_.markBusy(*busy));
  EXPECT_TRUE(admit(local(), /*expectAdmitted=*/false).empty());
}

TEST_F(ConnectionTableTest, AConnectionThatWaitsAgainGoesToTheBackOfTheLine) {
  table_.setBudget(2);
  const Entry first = local(), second = local();
  admit(first);
  admit(second);
  ASSERT_TRUE(table_.markBusy(*first));
  table_.markWaiting(first);  // answered; waits for its next request
  const auto victims = admit(local());
  ASSERT_EQ(victims.size(), 1u);
  EXPECT_EQ(victims[0], second);
}

TEST_F(ConnectionTableTest, AClosedConnectionFreesItsPlace) {
  table_.setBudget(2);
  const Entry first = local(), second = local();
  admit(first);
  admit(second);
  table_.remove(first);
  EXPECT_TRUE(admit(local()).empty());
}

TEST_F(ConnectionTableTest, ADeviceBeyondItsShareClosesItsOwnLongestWaiting) {
  const Entry a1 = fromDevice("10.0.0.2"), a2 = fromDevice("10.0.0.2"), b1 = fromDevice("10.0.0.3");
  admit(a1);
  admit(b1);  // waits longer than a2, but belongs to another device
  admit(a2);
  const auto victims = admit(fromDevice("10.0.0.2"));
  ASSERT_EQ(victims.size(), 1u);
  EXPECT_EQ(victims[0], a1);
  EXPECT_TRUE(admit(fromDevice("10.0.0.3")).empty());
}

TEST_F(ConnectionTableTest, ADeviceWhoseConnectionsAreAllBusyIsRefused) {
  const Entry a1 = fromDevice("10.0.0.2"), a2 = fromDevice("10.0.0.2");
  admit(a1);
  admit(a2);
  ASSERT_TRUE(table_.markBusy(*a1));
  ASSERT_TRUE(table_.markBusy(*a2));
  EXPECT_TRUE(admit(fromDevice("10.0.0.2"), /*expectAdmitted=*/false).empty());
  // Once one of them closes, the device has room again.
  table_.remove(a1);
  EXPECT_TRUE(admit(fromDevice("10.0.0.2")).empty());
}

TEST_F(ConnectionTableTest, ThisComputerHasNoPerDeviceShare) {
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(admit(local()).empty());
}

TEST_F(ConnectionTableTest, EvictLongestWaitingChoosesInOrderAndNothingWhenNoneWaits) {
  const Entry first = local(), second = local();
  admit(first);
  admit(second);
  EXPECT_EQ(table_.evictLongestWaiting(), first);
  EXPECT_EQ(table_.evictLongestWaiting(), second);
  EXPECT_EQ(table_.evictLongestWaiting(), nullptr);
  // Chosen connections do not wait again.
  table_.markWaiting(first);
  EXPECT_EQ(table_.evictLongestWaiting(), nullptr);
}

// The server gives each I/O thread a shard of the table: the choice still spans them all.
TEST(ShardedConnectionTable, TheLongestWaitingOfEveryShardIsChosen) {
  ConnectionTable table(/*perDevice=*/2, /*shards=*/2);
  table.setBudget(3);
  const Entry first = std::make_shared<ConnectionEntry>("127.0.0.1", true, 1);
  const Entry second = std::make_shared<ConnectionEntry>("127.0.0.1", true, 0);
  const Entry third = std::make_shared<ConnectionEntry>("127.0.0.1", true, 1);
  std::vector<Entry> victims;
  for (const Entry& e : {first, second, third}) ASSERT_TRUE(table.admit(e, victims));
  ASSERT_TRUE(victims.empty());
  ASSERT_TRUE(table.markBusy(*first));
  table.markWaiting(first);  // now behind the other two
  ASSERT_TRUE(table.admit(std::make_shared<ConnectionEntry>("127.0.0.1", true, 0), victims));
  ASSERT_EQ(victims.size(), 1u);
  EXPECT_EQ(victims[0], second);
  EXPECT_EQ(table.evictLongestWaiting(), third);
  EXPECT_FALSE(table.markBusy(*third));
  EXPECT_TRUE(table.markBusy(*first));

  // A device's share counts its connections on every shard.
  const Entry a1 = std::make_shared<ConnectionEntry>("10.0.0.2", false, 1);
  const Entry a2 = std::make_shared<ConnectionEntry>("10.0.0.2", false, 0);
  victims.clear();
  table.setBudget(0);
  ASSERT_TRUE(table.admit(a1, victims));
  ASSERT_TRUE(table.admit(a2, victims));
  ASSERT_TRUE(table.admit(std::make_shared<ConnectionEntry>("10.0.0.2", false, 0), victims));
  ASSERT_EQ(victims.size(), 1u);
  EXPECT_EQ(victims[0], a1);
}

TEST(ConnectionBudget, KeepsAReserveForWhatRequestsOpen) {
  struct Case { std::size_t limit, budget; };
  const Case cases[] = {
      {0, 0},          // no bound
      {2, 1},          // half in reserve
      {100, 50},       // half, as 64 would leave too little
      {256, 192},      // 64 in reserve
      {1024, 896},     // an eighth in reserve
      {65536, 57344},  // an eighth in reserve
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(connectionBudget(c.limit), c.budget);
  }
}

}  // namespace
}  // namespace http
