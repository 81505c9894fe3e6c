// The approval protocol of the pending tool approvals.
#include <gtest/gtest.h>

#include <thread>

#include "core/app_state.h"

namespace nimbrel {
namespace {

TEST(PendingApprovals, AnswerReachesTheRequesterOnce) {
  AppState state;
  auto req = state.pending_approvals->request("call-1");
  approve_tool_call(state, "call-1");
  // The approval above already put the answer in place, so this wait ends at once on the one
  // thread.
  EXPECT_EQ(req.answer.recv().value(), true);
  EXPECT_FALSE(state.pending_approvals->pending("call-1"));

  auto req2 = state.pending_approvals->request("call-2");
  reject_tool_call(state, "call-2");
  reject_tool_call(state, "call-2");  // already answered: nothing more happens
  EXPECT_EQ(req2.answer.recv().value(), false);
}

TEST(PendingApprovals, UnknownIdChangesNothing) {
  AppState state;
  auto req = state.pending_approvals->request("known");
  EXPECT_FALSE(state.pending_approvals->answer("unknown", true));
  approve_tool_call(state, "unknown");
  EXPECT_EQ(state.pending_approvals->size(), 1u);
  // Uses try_recv because recv would block: the request is still open and no answer was sent.
  EXPECT_EQ(req.answer.try_recv().error(), "empty");  // still waiting
}

TEST(PendingApprovals, SecondRequestClosesTheFirst) {
  AppState state;
  auto first = state.pending_approvals->request("same");
  auto second = state.pending_approvals->request("same");
  // A new request under the same id ends the old wait with an error, so the first requester
  // doesn't wait for ever.
  EXPECT_EQ(first.answer.recv().error(), "closed");
  // The first requester gives up; the newer request must survive that.
  state.pending_approvals->withdraw("same", first.ticket);
  // Both requests share the id "same", so only the ticket shows whose entry a withdrawal means.
  // The first ticket no longer matches, and the second entry stays.
  EXPECT_TRUE(state.pending_approvals->pending("same"));
  approve_tool_call(state, "same");
  EXPECT_EQ(second.answer.recv().value(), true);
}

TEST(PendingApprovals, WithdrawAfterTimeLimitRemovesOwnEntry) {
  AppState state;
  auto req = state.pending_approvals->request("slow");
  state.pending_approvals->withdraw("slow", req.ticket);
  EXPECT_FALSE(state.pending_approvals->pending("slow"));
  approve_tool_call(state, "slow");  // late answer: ignored
  EXPECT_EQ(req.answer.recv().error(), "closed");
}

TEST(PendingApprovals, AnswerFromAnotherThreadWakesTheWaiter) {
  AppState state;
  auto req = state.pending_approvals->request("t");
  std::thread answerer([&] { reject_tool_call(state, "t"); });
  // The answer may come before or after this wait starts; both orders must give false.
  EXPECT_EQ(req.answer.recv().value(), false);
  // The thread uses state by reference, so it must end before state is destroyed.
  answerer.join();
}

}  // namespace
}  // namespace nimbrel
