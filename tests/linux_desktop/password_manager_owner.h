#pragma once
// Owns the clipboard from an X connection of its own, as a password manager
// does: the text as UTF8_STRING, and the x-kde-passwordManagerHint target
// saying "secret". xclip cannot stand in, since it serves one target only.
#include <memory>
#include <string>

namespace nimbrel::testing {

class PasswordManagerOwner {
 public:
  PasswordManagerOwner(const std::string& display_name, std::string text);
  ~PasswordManagerOwner();
  // Whether it took the clipboard.
  bool owning() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrel::testing
