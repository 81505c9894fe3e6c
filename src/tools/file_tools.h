#pragma once
// The file tools: read a text file, list a folder, write or append a text
// file, create a folder with its parents. Paths are used exactly as the model
// wrote them (relative ones against the current folder) and repeated
// unchanged in answers and failure texts. Work runs on the calling thread.
//
// Failure reasons are the system's message with its code, "No such file or
// directory (os error 2)". On Linux a listed entry is a folder when it is a
// directory and not a symbolic link (a link to a folder is not one); names
// that are not valid UTF-8 get U+FFFD for each ill-formed part.
#include <cstddef>

#include <nlohmann/json.hpp>

#include "tools/tool_args.h"

namespace nimbrel::tools {

// The most of a file's text that read_file returns.
inline constexpr std::size_t kReadFileLimit = 8000;

// `path` -> {content, path}. A text over 8000 bytes is cut to its first 8000
// bytes (never inside a character) followed by "... [truncated, N chars
// total]", N its byte length. Fails with "Cannot read {path}: {reason}", the
// reason "stream did not contain valid UTF-8" when the part shown is not
// UTF-8. Only the shown head is read (and one piece past it), so a file of any
// size, or a kernel file that never ends, takes the same time and memory; N
// is the size the file reports, and a file that reports none (most of /proc)
// says "more than 8000 chars total". Pipes, sockets and devices are refused
// ("not a regular file") without waiting.
ToolAnswer read_file(ToolEnv& env, const nlohmann::json& args);

// `path` -> {count, entries: [{is_dir, name}]} in the file system's order,
// without "." and "..". Fails with "Cannot list {path}: {reason}".
ToolAnswer list_dir(ToolEnv& env, const nlohmann::json& args);

// `path`, `content`, `mode` -> {mode, path, written: bytes of content}.
// Mode exactly "append" appends (creating the file; "Cannot open {path}:
// {reason}", a failed write the reason alone); any other mode creates or
// truncates ("Cannot write {path}: {reason}"). Parents are never created.
// Only a regular file is written: a pipe, socket or device is refused at once
// ("not a regular file"), before anything could wait on it.
ToolAnswer write_file(ToolEnv& env, const nlohmann::json& args);

// `path` -> {created: path}; creates missing parents, an existing folder is
// success. Fails with "Cannot create {path}: {reason}".
ToolAnswer create_dir(ToolEnv& env, const nlohmann::json& args);

}  // namespace nimbrel::tools
