#pragma once
// Bodies of the history panel's commands. None of them answers an error of
// its own; every window may call them.
//
//   get_history     -> the list, keys in field order, as its compact JSON text
//   clear_history   -> null
//   delete_session  -> null (the table refuses a call without a string `id`)
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbrel {

std::string get_history(const std::filesystem::path& data_dir);
void clear_history(const std::filesystem::path& data_dir);
void delete_session(const std::filesystem::path& data_dir, std::string_view id);

}  // namespace nimbrel
