#pragma once
// The processes a child's tree holds, found in /proc, and their end. Each
// process found is held by a pidfd from then on, so a signal never reaches a
// process that took its number after it ended; what was found before a kill
// is still ended after its parent died and the system handed it elsewhere.
#include <sys/types.h>

#include <vector>

#include "platform/desktop.h"

namespace nimbrel {

class ProcessTree {
 public:
  // The tree of `root` (the child) as `reach` defines it (see TreeReach).
  // `root_running`: the child is not reaped, so its number is still its own.
  ProcessTree(pid_t root, TreeReach reach, bool root_running);
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;
  ~ProcessTree();

  // Adds every process of the tree now running that is not held yet.
  // Returns how many were added.
  std::size_t record();
  // The child was reaped: its number may now be another process's.
  void root_reaped() { root_running_ = false; }
  // `sig` to every process held.
  void signal_all(int sig);
  // Ends the tree: stops every process held and looks again until no new one
  // appears (a stopped process starts nothing), then kills them all.
  void kill_all();
  // The process numbers held (some may have ended since).
  std::vector<pid_t> pids() const;

 private:
  struct Held {
    pid_t pid;
    int fd;
  };
  bool holds(pid_t pid) const;
  pid_t root_;
  TreeReach reach_;
  bool root_running_;
  std::vector<Held> held_;
};

}  // namespace nimbrel
