// The server's file actions on the suite folders: listing scripts and CSV files with their
// content hash, fetching, reading, writing, deleting and listing files. Stateless; called on the
// main thread while one message is handled (nothing stops two threads from calling it, but
// concurrent writers of one file are not coordinated).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "agent/drive/frame_limit.h"

namespace agent {

using ActionJson = nlohmann::ordered_json;

// Failures that end an action without a reply (the link logs them). Reading failures of listed
// or fetched files arrive as utils::text::TextFileError or utils::text::InvalidUtf8Error.
class FileActionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A required argument is missing or has the wrong type.
class ActionArgumentError : public FileActionError {
 public:
  using FileActionError::FileActionError;
};
// "fetchFile" found the file in none of the folders.
class FetchFileNotFoundError : public FileActionError {
 public:
  using FileActionError::FileActionError;
};
// "saveFile" could not create the file's folders.
class FolderCreationError : public FileActionError {
 public:
  using FileActionError::FileActionError;
};

// The result would not fit in one reply frame; reading stopped there. The message says what was
// too large.
class ReplyTooLargeError : public FileActionError {
 public:
  using FileActionError::FileActionError;
};

// A walk over the suite folders examines at most this many folder entries. A suite with years of
// results holds some ten thousand; half a million is far beyond that, yet a walk that has gone
// astray (a link to "/", a listing of /proc) stops within seconds and a few hundred MB.
inline constexpr std::size_t kMaxWalkEntries = 500'000;

// The bounds of one action; the defaults are the production values, tests make them smaller.
struct FileActionLimits {
  std::size_t reply_bytes = kMaxReplyContentBytes;  // the result's wire form
  std::size_t walk_entries = kMaxWalkEntries;       // entries examined by one folder walk
};

// The result of the message's file action ("listLexiq", "listCsv", "fetchFile", "readFile",
// "saveFile", "delFile", "listFiles"); an empty array for any other name. The download actions
// are not handled here and must be dispatched before this is called. Throws the errors above.
//
// Bounds (the default FileActionLimits; the single actions below take others): a walk stops past
// `limits.walk_entries` (utils::glob::EntryLimitError) and never enters
// a folder already on its way down; a result whose wire form would pass `limits.reply_bytes` is
// refused before the file that passes it is read (ReplyTooLargeError). "readFile", "saveFile"
// and "listFiles" answer these with their error result, the others fail the message; each
// refusal is an ERROR line naming what was too large.
//
// Folder paths from the server are used as given, pattern characters included, except that a
// folder that exists under exactly that name is taken literally (so "suite[1]" lists its own
// files), and an empty folder path lists nothing rather than the whole file system.
ActionJson run_file_action(const ActionJson& message);

// The single actions, for the dispatcher's tests and for reuse.
ActionJson listLexiq(const ActionJson& path, const FileActionLimits& limits = {});
ActionJson listCsv(const ActionJson& paths, const FileActionLimits& limits = {});
ActionJson fetchFile(const ActionJson& path, const FileActionLimits& limits = {});
ActionJson readFile(const ActionJson& arg, const FileActionLimits& limits = {});
ActionJson saveFile(const ActionJson& arg);
ActionJson delFile(const ActionJson& arg);
ActionJson listFiles(const ActionJson& arg, const FileActionLimits& limits = {});

}  // namespace agent
