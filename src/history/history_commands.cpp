/*
 * Hands each command's data directory, and an entry id where one is given, straight to the history
 * functions and returns their answer.
 */
#include "history/history_commands.h"

#include "history/history.h"

namespace nimbrel {

std::string get_history(const std::filesystem::path& data_dir) {
  return history_answer_text(data_dir);
}

void clear_history(const std::filesystem::path& data_dir) { clear_history_file(data_dir); }

void delete_session(const std::filesystem::path& data_dir, std::string_view id) {
  delete_history_entry(data_dir, id);
}

}  // namespace nimbrel
