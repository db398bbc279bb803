/*
 * Checks the rule for believing announcements with a table of topics and sources, then the
 * extraction of the instance id by itself. The table goes through MayAnnounce, so nothing is
 * logged.
 */
#include "plugincontrol/event_sender.h"

#include <gtest/gtest.h>

namespace kelmoria::plugincontrol {
namespace {

TEST(EventSenderTest, AnInstancesAnnouncementComesFromItOrFromTheAgent) {
  struct Case {
    const char* topic;
    const char* source;
    bool believed;
  } cases[] = {
      {"ready.database.Ab12Cd34", "database.Ab12Cd34", true},
      {"startfailed.database.Ab12Cd34", "database.Ab12Cd34", true},
      {"heartbeat.database.Ab12Cd34", "database.Ab12Cd34", true},
      // Another plugin, another instance of the same plugin.
      {"ready.database.Ab12Cd34", "forger.Zz99Yy88", false},
      {"ready.database.Ab12Cd34", "database.Old00000", false},
      {"startfailed.database.Ab12Cd34", "forger.Zz99Yy88", false},
      {"heartbeat.database.Ab12Cd34", "forger.Zz99Yy88", false},
      // A topic that only begins like the sender's own.
      {"ready.database.Ab12Cd34x", "database.Ab12Cd34", false},
      {"ready.database", "database.Ab12Cd34", false},
      // The agent's own senders.
      {"ready.database.Ab12Cd34", "agent-core:plugin-runtime", true},
      {"startfailed.database.Ab12Cd34", "core", true},
      {"ready.database.Ab12Cd34", "", true},
      // Topics that name no instance.
      {"autostart.begin", "forger.Zz99Yy88", true},
      {"starting.database.Ab12Cd34", "agent-core:plugin-runtime", true},
  };
  // The topic and source are added to the failure text because the cases share one assertion.
  for (const auto& c : cases) {
    EXPECT_EQ(MayAnnounce(c.topic, c.source), c.believed) << c.topic << " from " << c.source;
  }
  // Just the prefix is cut off; the dot inside the instance id stays.
  EXPECT_EQ(AnnouncedInstance("ready.database.Ab12Cd34"), "database.Ab12Cd34");
  // This topic ends in a plugin name but starts with none of the three prefixes, so it names no
  // instance.
  EXPECT_EQ(AnnouncedInstance("workload.idle.database"), std::nullopt);
}

}  // namespace
}  // namespace kelmoria::plugincontrol
