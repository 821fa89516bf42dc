// The server's file actions on the suite folders: listing scripts and CSV files with their
// content hash, fetching, reading, writing, deleting and listing files. Stateless; called on the
// main thread while one message is handled (nothing stops two threads from calling it, but
// concurrent writers of one file are not coordinated).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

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

// The result of the message's file action ("listLexiq", "listCsv", "fetchFile", "readFile",
// "saveFile", "delFile", "listFiles"); an empty array for any other name. The download actions
// are not handled here and must be dispatched before this is called. Throws the errors above.
//
// Folder paths from the server are used as given, pattern characters included, except that a
// folder that exists under exactly that name is taken literally (so "suite[1]" lists its own
// files), and an empty folder path lists nothing rather than the whole file system.
ActionJson run_file_action(const ActionJson& message);

// The single actions, for the dispatcher's tests and for reuse.
ActionJson listLexiq(const ActionJson& path);
ActionJson listCsv(const ActionJson& paths);
ActionJson fetchFile(const ActionJson& path);
ActionJson readFile(const ActionJson& arg);
ActionJson saveFile(const ActionJson& arg);
ActionJson delFile(const ActionJson& arg);
ActionJson listFiles(const ActionJson& arg);

}  // namespace agent
