// The prompt a coding agent receives for a control run.
#include "control/agent_driver.h"

#include <gtest/gtest.h>

#include "control/brain.h"

namespace nimbrel {
namespace {

constexpr std::string_view kMedia =
    "\n- A screenshot may reach you as a file path after `MEDIA:`. Open that file with your image-viewing tool, "
    "which is allowed for this, and look before you act. If you cannot see pictures, say so and stop; never guess "
    "positions.";

TEST(AgentControlPrompt, TaskRulesEarlierTurnsAndTheMediaParagraph) {
  Task task;
  task.prompt = "Archive the newsletter";
  const std::string plain = agent_control_prompt(task, "nimbrel_0a1b2c3d", 0);
  EXPECT_TRUE(plain.starts_with("Archive the newsletter\n\n---\nYou are operating my computer for this one task "
                                "through the `nimbrel_0a1b2c3d` tools."));
  EXPECT_NE(plain.find("- Use only the `nimbrel_0a1b2c3d` tools. Do not run commands or edit files"), std::string::npos);
  EXPECT_TRUE(plain.ends_with("what you did, the result, and anything left for me."));
  EXPECT_EQ(plain.find("MEDIA:"), std::string::npos);

  task.history = {Earlier{"user", "Open mail"}, Earlier{"assistant", "Mail is open."}};
  const std::string hermes = agent_control_prompt(task, "nimbrel_0a1b2c3d", 3);
  const std::string earlier = earlier_block(task.history);
  ASSERT_FALSE(earlier.empty());
  // The earlier turns come after the rules, and the media paragraph last.
  EXPECT_TRUE(hermes.ends_with(earlier + std::string(kMedia)));
  for (std::uint8_t kind : {0, 1, 2}) {
    EXPECT_TRUE(agent_control_prompt(task, "s", kind).ends_with(earlier)) << int(kind);
  }
}

// The agent records every call it made as completed or failed; a call the
// engine never carried out is marked so (for the audit log as the records
// come, and for the history at the end), and the same arguments carried out
// later are not.
TEST(UnexecutedCalls, TheAgentsRecordsOfCallsNeverCarriedOutAreMarked) {
  using nlohmann::json;
  const std::string stopped = "The user stopped the task. Do nothing more; reply with what was done.";
  UnexecutedCalls unexecuted;
  std::vector<AuditEntry> records = {
      AuditEntry{"screenshot", json::object(), "completed", 5, "agent"},
      AuditEntry{"key", json{{"keys", "enter"}}, "failed", 5, "agent"},
      AuditEntry{"key", json{{"keys", "enter"}}, "completed", 5, "agent"},
  };
  std::vector<bool> logged;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i == 1) unexecuted.note(json{{"keys", "enter"}}, stopped);  // the engine answers before the agent records
    AuditEntry copy = records[i];
    unexecuted.mark(copy);
    logged.push_back(audit_entry_executed(copy));
  }
  EXPECT_EQ(logged, (std::vector<bool>{true, false, true}));
  unexecuted.mark_again(records);
  EXPECT_EQ(records[0].result, "completed");
  EXPECT_EQ(records[1].result, "not executed: " + stopped);
  EXPECT_EQ(records[2].result, "completed");
}

}  // namespace
}  // namespace nimbrel
