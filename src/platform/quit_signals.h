#pragma once
// SIGTERM, SIGHUP and SIGINT held as a quit request from the first moment of
// the program's normal mode to the process's end: a signal during start-up
// (before the shell's loop runs) or after the loop has ended (threads being
// joined, the process ending) does not end the process with the signal's
// status. GLib's source
// runs on the default main context, so the request reaches the handler given
// to `forward_to` once the shell's loop turns.
#include <functional>
#include <vector>

namespace nimbrel {

class QuitSignals {
 public:
  QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;
  ~QuitSignals();

  // Where a request goes (one that came before goes there at once); an empty
  // function takes the handler away again.
  void forward_to(std::function<void()> handler);

 private:
  void on_signal();

  std::vector<unsigned> sources_;
  std::function<void()> handler_;
  bool requested_ = false;
};

}  // namespace nimbrel
