// The instance table's moves without a process: what each move leaves
// behind, and the moves that race for one instance (a stop against the
// exit handling, inserts against the close) with exactly one winner.
#include "modules/plugin_runtime/instance_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/latch.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

InstancePtr Make(const std::string& name, const std::string& suffix = "aaaaaaaa") {
  return std::make_shared<PluginInstance>(name, name + "." + suffix, "1.0.0");
}

TEST(InstanceTableTest, MovesAndWhatTheyLeave) {
  InstanceTable t;
  const InstancePtr a = Make("a"), b = Make("b"), a2 = Make("a", "bbbbbbbb");
  ASSERT_EQ(t.Insert(a), InstanceTable::InsertResult::kInserted);
  ASSERT_EQ(t.Insert(b), InstanceTable::InsertResult::kInserted);
  EXPECT_EQ(t.Insert(Make("a")), InstanceTable::InsertResult::kCollision);
  ASSERT_EQ(t.Insert(a2), InstanceTable::InsertResult::kInserted);
  t.TrackStart("b");
  t.TrackStart("a");
  t.TrackStart("b");
  EXPECT_EQ(t.StartOrder(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(t.ByNames({"a"}).size(), 2u);
  EXPECT_TRUE(t.HasName("b"));

  // A stop takes the instance: planned and draining, out of every listing,
  // but the stream reports still reach it until its grace ends.
  ASSERT_EQ(t.TakeForStop(a->instance_id), a);
  EXPECT_TRUE(a->planned_stop);
  EXPECT_TRUE(a->draining);
  EXPECT_EQ(t.Find(a->instance_id), nullptr);
  EXPECT_EQ(t.FindForStreamReport(a->instance_id), a);
  EXPECT_EQ(t.TakeForStop(a->instance_id), nullptr) << "one stop per instance";
  EXPECT_FALSE(t.ClaimExit(a)) << "the exit is the stop's";
  t.EndStopGrace(a);
  EXPECT_EQ(t.FindForStreamReport(a->instance_id), nullptr);

  // A stop that could not end the process puts it back; not once it exited,
  // nor over another instance holding the id.
  EXPECT_TRUE(t.PutBack(a));
  EXPECT_EQ(t.Find(a->instance_id), a);
  EXPECT_TRUE(t.PutBack(a)) << "already back";
  EXPECT_TRUE(t.RemoveIfSame(a).removed);
  const InstancePtr impostor = Make("a");
  ASSERT_EQ(t.Insert(impostor), InstanceTable::InsertResult::kInserted);
  EXPECT_FALSE(t.PutBack(a));
  const InstanceTable::Removal r = t.RemoveIfSame(a);
  EXPECT_FALSE(r.removed);
  EXPECT_TRUE(r.other_holds_id);
  EXPECT_EQ(t.Find(a->instance_id), impostor);
  EXPECT_TRUE(t.RemoveIfSame(impostor).removed);
  const InstanceTable::Removal gone = t.RemoveIfSame(impostor);
  EXPECT_FALSE(gone.removed || gone.other_holds_id);
  a->process_exited.Close();
  EXPECT_FALSE(t.PutBack(a)) << "an exited process is not put back";

  // The exit handling claims what no stop owns.
  EXPECT_TRUE(t.ClaimExit(a2));
  EXPECT_FALSE(t.ClaimExit(a2));

  // The suspend stop takes by name: planned, not draining.
  const std::vector<InstancePtr> taken = t.TakeByNamesForStop({"b", "c"});
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0], b);
  EXPECT_TRUE(b->planned_stop);
  EXPECT_FALSE(b->draining);
  EXPECT_TRUE(t.Ids().empty());
  EXPECT_EQ(t.StartOrder(), (std::vector<std::string>{"b", "a"})) << "the order never shrinks";

  t.Close();
  EXPECT_EQ(t.Insert(Make("d")), InstanceTable::InsertResult::kClosed);
}

// A stop and the exit handling reach for the same instance at once: one of
// them owns it, never both and never neither.
TEST(InstanceTableTest, StopAndExitRaceForOneInstance) {
  for (int round = 0; round < 50; ++round) {
    InstanceTable t;
    const InstancePtr inst = Make("p");
    ASSERT_EQ(t.Insert(inst), InstanceTable::InsertResult::kInserted);
    testsupport::Latch go(2);
    InstancePtr stopped;
    bool claimed = false;
    {
      std::jthread stop([&] {
        go.ArriveAndWait();
        stopped = t.TakeForStop(inst->instance_id);
      });
      std::jthread exit([&] {
        go.ArriveAndWait();
        claimed = t.ClaimExit(inst);
      });
    }
    ASSERT_NE(stopped != nullptr, claimed) << "round " << round;
    EXPECT_EQ(t.Find(inst->instance_id), nullptr);
  }
}

// Starts inserting while the runtime's stop closes the table: every insert
// that was accepted is in the table for the stop to find, none after.
TEST(InstanceTableTest, InsertsRacingTheClose) {
  for (int round = 0; round < 20; ++round) {
    InstanceTable t;
    constexpr int kStarts = 8;
    testsupport::Latch go(kStarts + 1);
    std::vector<InstanceTable::InsertResult> results(kStarts);
    std::vector<InstancePtr> instances;
    for (int i = 0; i < kStarts; ++i) instances.push_back(Make("p" + std::to_string(i)));
    {
      std::vector<std::jthread> starts;
      for (int i = 0; i < kStarts; ++i) {
        starts.emplace_back([&, i] {
          go.ArriveAndWait();
          results[i] = t.Insert(instances[i]);
        });
      }
      go.ArriveAndWait();
      t.Close();
    }
    size_t inserted = 0;
    for (int i = 0; i < kStarts; ++i) {
      ASSERT_NE(results[i], InstanceTable::InsertResult::kCollision);
      const bool in = results[i] == InstanceTable::InsertResult::kInserted;
      inserted += in;
      EXPECT_EQ(t.Find(instances[i]->instance_id) != nullptr, in);
    }
    EXPECT_EQ(t.Ids().size(), inserted);
    EXPECT_EQ(t.Insert(Make("late")), InstanceTable::InsertResult::kClosed);
  }
}

// Two stops of one name's instances and a stream report: the report finds
// an instance while either stop waits out its grace, and each stop takes
// its own.
TEST(InstanceTableTest, StreamReportsSeeInstancesInStopGrace) {
  InstanceTable t;
  const InstancePtr x = Make("p", "xxxxxxxx"), y = Make("p", "yyyyyyyy");
  ASSERT_EQ(t.Insert(x), InstanceTable::InsertResult::kInserted);
  ASSERT_EQ(t.Insert(y), InstanceTable::InsertResult::kInserted);
  testsupport::Latch go(2);
  {
    std::jthread s1([&] {
      go.ArriveAndWait();
      EXPECT_EQ(t.TakeForStop(x->instance_id), x);
    });
    std::jthread s2([&] {
      go.ArriveAndWait();
      EXPECT_EQ(t.TakeForStop(y->instance_id), y);
    });
  }
  EXPECT_EQ(t.FirstByName("p"), nullptr);
  EXPECT_EQ(t.FindForStreamReport(x->instance_id), x);
  EXPECT_EQ(t.FindForStreamReport(y->instance_id), y);
  // Ending another instance's grace under the same id leaves this one's.
  t.EndStopGrace(Make("p", "xxxxxxxx"));
  EXPECT_EQ(t.FindForStreamReport(x->instance_id), x);
  t.EndStopGrace(x);
  EXPECT_EQ(t.FindForStreamReport(x->instance_id), nullptr);
  EXPECT_EQ(t.FindForStreamReport(y->instance_id), y);
}

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime
