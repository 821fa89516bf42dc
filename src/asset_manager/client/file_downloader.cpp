#include "asset_manager/client/file_downloader.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "asset_manager/client/asset_folder.h"
#include "asset_manager/client/exceptions.h"
#include "asset_manager/client/ignore_rules.h"
#include "asset_manager/client/rest_client.h"
#include "asset_manager/common/file_scan.h"
#include "utils/curl_transfer.h"
#include "utils/log.h"
#include "utils/path_text.h"
#include "utils/proxy.h"

namespace asset_manager {

namespace fs = std::filesystem;
namespace http = utils::http;

namespace {

// How long one wait for the network may last before the loop looks at the cancellation flag
// again; a cancel also wakes the wait at once.
constexpr int kPollMillis = 1000;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// One file on its way: the request, the folder the file goes into (opened without following
// links once the answer proved good), its temporary file, and the count and digest of the bytes
// written so far.
struct Transfer {
  std::size_t batch = 0;
  const IndexEntry* entry = nullptr;
  const platform::SafeFolder* root = nullptr;  // the asset folder
  std::string url;
  fs::path file;                      // the final name, for messages
  std::vector<std::string> elements;  // the local path's elements
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::optional<platform::SafeFolder> parent;
  std::optional<platform::TempFile> temp;
  Sha1Digest digest;
  std::int64_t written = 0;
  bool status_failed = false;      // an error or redirect answer: its body is dropped
  int redirects = 0;               // followed so far, all within the file area's origin
  bool too_long = false;           // the body went past the entry's size
  std::exception_ptr local_error;  // a file that could not be opened or written
  char error_text[CURL_ERROR_SIZE] = {};
};

// The elements of `local_path` below `target`, or none when the path would lead outside it.
std::optional<std::vector<std::string>> checked_elements(std::string_view local_path) {
  if (!is_safe_local_path(local_path)) return std::nullopt;
  auto elements = path_elements(local_path);
  if (elements.empty()) return std::nullopt;
  return elements;
}

// Opens the transfer's folders (created as needed, never through a link) and its temporary
// file, once the answer is known to be good.
void open_output(Transfer& t) {
  t.parent.emplace(open_parent(*t.root, t.elements, /*create=*/true));
  t.temp.emplace(t.parent->create_temporary());
}

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (t.status_failed) return length;  // an error body is read and dropped
  if (!t.temp) {
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300) {
      t.status_failed = true;
      return length;
    }
    try {
      open_output(t);
    } catch (...) {
      t.local_error = std::current_exception();
      return 0;  // stops the transfer
    }
  }
  // Reading stops one byte past the entry's size: a body that long is wrong whatever follows,
  // and a server must not be able to fill the disk through one entry.
  if (t.written + static_cast<std::int64_t>(length) > t.entry->size) {
    t.too_long = true;
    return 0;
  }
  try {
    const std::string_view bytes(data, length);
    t.temp->write(bytes, t.file);
    t.digest.update(bytes);
  } catch (...) {
    t.local_error = std::current_exception();
    return 0;
  }
  t.written += static_cast<std::int64_t>(length);
  return length;
}

CURLM* new_multi() {
  http::ensure_curl_initialised();
  return curl_multi_init();
}

// The multi handle of one call with its transfers; everything is released when it goes,
// whether the call ended, failed or was cancelled.
class TransferSet {
 public:
  TransferSet(const AssetManagerConfig& config, std::size_t connections, Cancellation* cancellation)
      : config_(config),
        ca_folder_(config.ca_folder()),
        multi_(new_multi()),
        cancellation_(cancellation) {
    if (multi_ == nullptr) throw std::runtime_error("cannot create a transfer set");
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(connections));
    for (const auto& [name, value] : config.extra_headers()) {
      // The file area gets no credentials.
      if (http::find_header({{name, value}}, "Authorization")) continue;
      http::append_header(headers_, name, value);
    }
    if (cancellation_ != nullptr) {
      CURLM* multi = multi_;
      cancellation_->attach([multi] { curl_multi_wakeup(multi); });
    }
  }
  ~TransferSet() {
    if (cancellation_ != nullptr) cancellation_->detach();
    for (auto& [easy, t] : active_) curl_multi_remove_handle(multi_, easy);
    active_.clear();
    curl_multi_cleanup(multi_);
  }
  TransferSet(const TransferSet&) = delete;
  TransferSet& operator=(const TransferSet&) = delete;

  std::size_t active() const { return active_.size(); }

  // Starts the transfer with `timeout` left of its time (its wait in our queue is already
  // spent).
  void add(std::unique_ptr<Transfer> t, std::chrono::milliseconds timeout) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) throw std::runtime_error("cannot create a transfer");
    t->easy.reset(easy);
    // Redirects are followed by the batch loop, within the file area's origin only (see
    // redirect_of), as the blocking client follows them. The body is taken as sent: its bytes
    // are counted and hashed against the entry as they come.
    http::configure_transfer(easy, {.url = t->url.c_str(),
                                    .error_buffer = t->error_text,
                                    .verify_tls = config_.verify_ssl_cert(),
                                    .ca_bundle = http::c_str_or_null(config_.ca_bundle()),
                                    .ca_folder = http::c_str_or_null(ca_folder_),
                                    // Counted from the moment the request is queued, so the wait
                                    // for a free connection is in it.
                                    .total_timeout = timeout,
                                    .headers = headers_.get(),
                                    .write = write_body,
                                    .write_data = t.get()});
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      throw std::runtime_error("cannot start a transfer");
    }
    active_.emplace(easy, std::move(t));
  }

  // Waits for the next finished transfer; none once every transfer has ended.
  std::optional<std::pair<std::unique_ptr<Transfer>, CURLcode>> next() {
    while (!active_.empty()) {
      if (cancellation_ != nullptr) cancellation_->throw_if_cancelled();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      if (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          CURL* easy = message->easy_handle;
          const CURLcode code = message->data.result;
          curl_multi_remove_handle(multi_, easy);
          auto found = active_.find(easy);
          auto t = std::move(found->second);
          active_.erase(found);
          return std::make_pair(std::move(t), code);
        }
        continue;
      }
      curl_multi_poll(multi_, nullptr, 0, kPollMillis, nullptr);
    }
    return std::nullopt;
  }

 private:
  const AssetManagerConfig& config_;
  const std::optional<std::string> ca_folder_;
  CURLM* multi_;
  Cancellation* cancellation_;
  http::HeaderList headers_;
  std::map<CURL*, std::unique_ptr<Transfer>> active_;
};

// The transport error of a failed transfer, as the blocking client names them, with the file
// it was for: a broken transfer (a proxy or server that died) says which one. A time-out is the
// download time-out, counted from the queue on, and is reported as a TimeoutError whatever phase
// the transfer was in (hence connected).
[[noreturn]] void throw_transfer_error(const Transfer& t, CURLcode code) {
  if (t.local_error) std::rethrow_exception(t.local_error);
  const auto failure =
      http::transfer_failure(t.easy.get(), code, t.error_text, t.url,
                             /*connected=*/true, "Downloading " + t.entry->local_path + ": ");
  std::rethrow_exception(failure.error);
}

// What a redirect answer means for the transfer: the URL to fetch instead when it stays within
// the file area's origin; a failure when it leads to another origin (the configured extra
// headers are for this one) or redirects too often. None for an answer that is no redirect.
std::optional<std::variant<std::string, FileFailure>> redirect_of(const Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  char* location = nullptr;
  if (!http::is_redirect(status) ||
      curl_easy_getinfo(t.easy.get(), CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
      location == nullptr) {
    return std::nullopt;
  }
  std::string reason;
  if (http::url_origin(location) != http::url_origin(t.url)) {
    reason = "redirected to " + utils::proxy::without_credentials(location) +
             ", another origin: not followed";
  } else if (t.redirects >= http::kMaxRedirects) {
    reason = "more than " + std::to_string(http::kMaxRedirects) + " redirects";
  } else {
    return std::string(location);
  }
  SPDLOG_LOGGER_ERROR(utils::log::root(), "Error downloading {}: {}", t.url, reason);
  return FileFailure{t.entry->local_path, FileFailureKind::kRedirect, reason};
}

// The finished transfer's outcome: none when the file is in place under its final name, having
// arrived whole with its entry's size and checksum.
std::optional<FileFailure> finish(Transfer& t, CURLcode code) {
  if (t.too_long) {
    return FileFailure{t.entry->local_path, FileFailureKind::kSize,
                       "size differs: longer than " + std::to_string(t.entry->size) + " bytes"};
  }
  if (code != CURLE_OK) throw_transfer_error(t, code);
  long status = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300) {  // a redirect that redirect_of did not take (no Location) is no file
    SPDLOG_LOGGER_ERROR(utils::log::root(), "Error downloading {}: status code: {}", t.url, status);
    return FileFailure{t.entry->local_path, FileFailureKind::kStatus,
                       "status code: " + std::to_string(status)};
  }
  if (!t.temp) open_output(t);  // an empty body still makes an empty file
  if (t.written != t.entry->size) {
    return FileFailure{t.entry->local_path, FileFailureKind::kSize,
                       "size differs: " + std::to_string(t.written) + " bytes instead of " +
                           std::to_string(t.entry->size)};
  }
  if (t.digest.hex() != t.entry->checksum) {
    return FileFailure{t.entry->local_path, FileFailureKind::kChecksum, "checksum differs"};
  }
  const std::string& name = t.elements.back();
  // A tree of empty folders where the file belongs is in the way of nothing; one that holds
  // anything else is the user's and stays.
  if (t.parent->kind(name) == platform::EntryKind::kFolder &&
      !t.parent->remove_tree_without_files(name)) {
    return FileFailure{t.entry->local_path, FileFailureKind::kFolderInPlace,
                       "a folder that holds files is in its place"};
  }
  t.temp->commit(name);
  return std::nullopt;
}

// Whether a file that failed so is fetched once more: it arrived, but not as its entry says. A
// status, a refused path or a folder in the way would come out the same a second time.
bool fetched_again(FileFailureKind kind) {
  return kind == FileFailureKind::kSize || kind == FileFailureKind::kChecksum;
}

// Entries per batch, in the order of the batches.
using EntryLists = std::vector<std::vector<const IndexEntry*>>;

// One download_batches call: its batches with their folders, and what failed so far. First every
// file once; then once more each file that arrived but differs from its entry. Lives on the
// calling thread.
class BatchDownload {
 public:
  BatchDownload(const AssetManagerConfig& config, std::string assets_url,
                std::vector<FileBatch> batches, DownloadProgressReport& report,
                Cancellation* cancellation)
      : config_(config),
        assets_url_(std::move(assets_url)),
        batches_(std::move(batches)),
        report_(report),
        cancellation_(cancellation),
        failures_(batches_.size()),
        opened_(batches_.size()),
        roots_(batches_.size()),
        // Transfers in flight per version: counted here, not by connections, because HTTP/2
        // carries many transfers over one connection.
        per_batch_(static_cast<std::size_t>(std::max(1, config.max_connections()))) {
    open_folders();
  }
  BatchDownload(const BatchDownload&) = delete;
  BatchDownload& operator=(const BatchDownload&) = delete;

  BatchFailures run() {
    EntryLists round = every_entry();
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      round = fetch(round, /*last=*/attempt == kAttempts);
    }
    return std::move(failures_);
  }

 private:
  static constexpr int kAttempts = 2;

  // The transfers of one round: those waiting for their batch's turn, those in flight per batch,
  // and the entries to fetch once more in the next round.
  struct Round {
    TransferSet set;
    bool last;
    // Every request counts its time from here: the wait for a free connection is part of it.
    std::chrono::steady_clock::time_point issued = std::chrono::steady_clock::now();
    std::vector<std::deque<std::unique_ptr<Transfer>>> waiting{};
    std::vector<std::size_t> in_flight{};
    EntryLists again{};
  };

  // Folders of batches given by path alone are opened here (the caller's writer opens the
  // others).
  void open_folders() {
    for (std::size_t b = 0; b < batches_.size(); ++b) {
      if (batches_[b].folder == nullptr) {
        opened_[b].emplace(platform::SafeFolder::open_root(batches_[b].target, /*create=*/true));
      }
      roots_[b] = batches_[b].folder != nullptr ? batches_[b].folder : &*opened_[b];
    }
  }

  EntryLists every_entry() const {
    EntryLists all(batches_.size());
    for (std::size_t b = 0; b < batches_.size(); ++b) {
      for (const auto& entry : batches_[b].entries) all[b].push_back(&entry);
    }
    return all;
  }

  // Fetches `entries`, at most per_batch_ at once per batch; gives the entries to fetch once
  // more (none after the `last` round).
  EntryLists fetch(const EntryLists& entries, bool last) {
    Round round{.set = TransferSet(config_, per_batch_ * batches_.size(), cancellation_),
                .last = last};
    round.waiting.resize(batches_.size());
    round.in_flight.assign(batches_.size(), 0);
    round.again.resize(batches_.size());
    for (std::size_t b = 0; b < batches_.size(); ++b) {
      for (const IndexEntry* entry : entries[b]) {
        if (auto t = transfer_for(b, *entry)) round.waiting[b].push_back(std::move(t));
      }
    }
    for (;;) {
      admit(round);
      auto done = round.set.next();
      if (!done) break;
      --round.in_flight[done->first->batch];
      on_done(round, std::move(done->first), done->second);
    }
    return std::move(round.again);
  }

  // The transfer of `entry` of batch `b`; none, with the refusal noted, when its local path
  // would lead outside the batch's folder.
  std::unique_ptr<Transfer> transfer_for(std::size_t b, const IndexEntry& entry) {
    auto elements = checked_elements(entry.local_path);
    if (!elements) {
      SPDLOG_LOGGER_ERROR(utils::log::root(), "Refusing to write {}: the path leads outside {}",
                          entry.local_path, utils::path_text::to_text(batches_[b].target));
      failures_[b].push_back(
          {entry.local_path, FileFailureKind::kRefusedPath, "refused local path"});
      return nullptr;
    }
    auto t = std::make_unique<Transfer>();
    t->batch = b;
    t->entry = &entry;
    t->root = roots_[b];
    t->url = assets_url_ + remote_path_url(entry.remote_path);
    t->file = local_file_path(batches_[b].target, entry.local_path);
    t->elements = std::move(*elements);
    return t;
  }

  // Starts waiting transfers while their batch has room, each with what is left of its time.
  void admit(Round& round) {
    for (std::size_t b = 0; b < batches_.size(); ++b) {
      auto& waiting = round.waiting[b];
      while (round.in_flight[b] < per_batch_ && !waiting.empty()) {
        auto t = std::move(waiting.front());
        waiting.pop_front();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            config_.download_timeout() - (std::chrono::steady_clock::now() - round.issued));
        if (left.count() <= 0) {
          throw http::TimeoutError("Timed out waiting for a connection", t->url);
        }
        round.set.add(std::move(t), left);
        ++round.in_flight[b];
      }
    }
  }

  // A finished transfer: a redirect within the origin is asked again; anything else is settled.
  void on_done(Round& round, std::unique_ptr<Transfer> t, CURLcode code) {
    if (code == CURLE_OK && !t->local_error) {
      if (auto redirect = redirect_of(*t)) {
        if (auto* failed = std::get_if<FileFailure>(&*redirect)) {
          failures_[t->batch].push_back(std::move(*failed));
        } else {
          ask_again(round, std::move(t), std::get<std::string>(std::move(*redirect)));
        }
        return;
      }
    }
    settle(round, *t, code);
  }

  // Same origin: asked again at `location`, first in its batch's queue, within the time the
  // request has had from the start.
  static void ask_again(Round& round, std::unique_ptr<Transfer> t, std::string location) {
    t->url = std::move(location);
    t->easy.reset();
    t->status_failed = false;
    ++t->redirects;
    const std::size_t b = t->batch;
    round.waiting[b].push_front(std::move(t));
  }

  // The file in place and reported, fetched once more, or noted as failed. A transport failure
  // throws (and so ends every transfer).
  void settle(Round& round, Transfer& t, CURLcode code) {
    std::optional<FileFailure> failure;
    try {
      failure = finish(t, code);
    } catch (const platform::UnsafeWriteError& error) {
      SPDLOG_LOGGER_ERROR(utils::log::root(), "Refusing to write {}: {}", t.entry->local_path,
                          error.what());
      failure = FileFailure{t.entry->local_path, FileFailureKind::kUnsafeWrite, error.what()};
    }
    if (!failure) {
      report_.on_file_downloaded(t.entry->local_path);
    } else if (!round.last && fetched_again(failure->kind)) {
      round.again[t.batch].push_back(t.entry);
    } else {
      failures_[t.batch].push_back(std::move(*failure));
    }
  }

  const AssetManagerConfig& config_;
  const std::string assets_url_;
  const std::vector<FileBatch> batches_;  // Transfers point at its entries
  DownloadProgressReport& report_;
  Cancellation* const cancellation_;
  BatchFailures failures_;
  std::vector<std::optional<platform::SafeFolder>> opened_;
  std::vector<const platform::SafeFolder*> roots_;  // per batch: its folder, opened or given
  const std::size_t per_batch_;
};

}  // namespace

std::string remote_path_url(std::string_view remote_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(remote_path.size());
  for (const char c : remote_path) {
    const auto u = static_cast<unsigned char>(c);
    const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                            (u >= '0' && u <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~' || c == '/';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

FileDownloader::FileDownloader(const AssetManagerConfig& config, http::HttpClient& http)
    : config_(config), http_(http) {}

std::string FileDownloader::assets_url() const { return config_.base_url() + "/assets"; }

std::string FileDownloader::get_ignore_rules(const Index& index,
                                             const std::function<bool()>& stop) {
  const auto entry = index.get_ignore_rules_entry();
  if (!entry) {
    throw AssetManagerException("The index of " + index.version_url.value_or("the version") +
                                " lists no " + std::string(kVamIgnoreLocalPath));
  }
  http::HttpRequest request{.url = assets_url() + remote_path_url(entry->remote_path),
                            .timeout = config_.rest_timeout(),
                            .max_body_bytes = kMaxRestBodyBytes};
  request.remove_header("Authorization");
  request.stop = stop;
  auto response = http_.send(request);
  response.raise_for_status();
  return std::move(response.body);
}

BatchFailures FileDownloader::download_batches(std::vector<FileBatch> batches,
                                               DownloadProgressReport& report,
                                               Cancellation* cancellation) {
  return BatchDownload(config_, assets_url(), std::move(batches), report, cancellation).run();
}

std::vector<FileFailure> FileDownloader::download_files(const std::vector<IndexEntry>& entries,
                                                        const fs::path& target,
                                                        DownloadProgressReport& report,
                                                        Cancellation* cancellation) {
  report.on_start_download_files(entries.size());
  std::vector<FileBatch> batches;
  batches.push_back({.entries = entries, .target = target});
  return std::move(download_batches(std::move(batches), report, cancellation).front());
}

}  // namespace asset_manager
