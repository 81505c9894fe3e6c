// The prompt a coding agent receives for a control run.
#include "control/agent_driver.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nimbrel
