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

#include "asset_manager/client/exceptions.h"
#include "asset_manager/client/ignore_rules.h"
#include "asset_manager/client/rest_client.h"
#include "asset_manager/common/file_scan.h"
#include "utils/curl_sockets.h"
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
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One file on its way: the request, the local file once the answer proved good, and the count
// of the bytes written so far.
struct Transfer {
  std::size_t batch = 0;
  const IndexEntry* entry = nullptr;
  std::string url;
  fs::path file;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::optional<std::fstream> out;
  std::int64_t written = 0;
  bool status_failed = false;
  std::exception_ptr local_error;  // a file that could not be opened or written
  char error_text[CURL_ERROR_SIZE] = {};
};

bool is_link(const fs::path& path) {
  std::error_code error;
  return fs::is_symlink(fs::symlink_status(path, error));
}

// The file of `local_path` inside `target`, or none when it would lie outside it: unsafe text,
// a normalised path that leaves the folder, or a link on the way (which could lead anywhere).
std::optional<fs::path> checked_file(const fs::path& target, std::string_view local_path) {
  if (!is_safe_local_path(local_path)) return std::nullopt;
  const fs::path base = target.lexically_normal();
  const fs::path file = local_file_path(target, local_path).lexically_normal();
  const fs::path relative = file.lexically_relative(base);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  fs::path walk = base;
  for (const auto& part : relative) {
    walk /= part;
    if (is_link(walk)) return std::nullopt;
  }
  return file;
}

// Opens the transfer's file once the answer is known to be good: folders created, an existing
// file reused and cut to length zero.
void open_output(Transfer& t) {
  fs::create_directories(t.file.parent_path());
  t.out = open_file_for_writing(t.file, /*raw=*/true);
}

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (t.status_failed) return length;  // an error body is read and dropped
  if (!t.out) {
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {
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
  t.out->write(data, static_cast<std::streamsize>(length));
  if (!*t.out) {
    t.local_error = std::make_exception_ptr(fs::filesystem_error(
        "Cannot write file", t.file, std::make_error_code(std::errc::io_error)));
    return 0;
  }
  t.written += static_cast<std::int64_t>(length);
  return length;
}

// The multi handle of one call with its transfers; everything is released when it goes,
// whether the call ended, failed or was cancelled.
class TransferSet {
 public:
  TransferSet(const AssetManagerConfig& config, std::size_t connections, Cancellation* cancellation)
      : config_(config), multi_(curl_multi_init()), cancellation_(cancellation) {
    if (multi_ == nullptr) throw std::runtime_error("cannot create a transfer set");
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(connections));
    for (const auto& [name, value] : config.extra_headers()) {
      // The file area gets no credentials.
      if (http::find_header({{name, value}}, "Authorization")) continue;
      headers_.reset(curl_slist_append(headers_.release(), (name + ": " + value).c_str()));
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
    curl_easy_setopt(easy, CURLOPT_URL, t->url.c_str());
    http::open_private_connections(easy);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_text);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "nuv-agent");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 30L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, config_.verify_ssl_cert() ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, config_.verify_ssl_cert() ? 2L : 0L);
    if (const auto& bundle = config_.ca_bundle()) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, bundle->c_str());
    }
    // Counted from the moment the request is queued, so the wait for a free connection is in it.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (headers_) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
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
  CURLM* multi_;
  Cancellation* cancellation_;
  std::unique_ptr<curl_slist, SlistDeleter> headers_;
  std::map<CURL*, std::unique_ptr<Transfer>> active_;
};

// Compares written files with their entries' checksums on a thread of its own, so that hashing
// (reading the file back from the page cache) overlaps the transfers instead of holding up the
// thread that drives them. Jobs and results cross under one mutex; an error of a job comes back
// as its result, never out of the thread.
class ChecksumWorker {
 public:
  struct Job {
    std::size_t batch = 0;
    const IndexEntry* entry = nullptr;
    fs::path file{};
  };
  struct Result {
    Job job{};
    bool matches = false;
    std::exception_ptr error{};
  };

  ChecksumWorker() : thread_([this] { run(); }) {}
  ~ChecksumWorker() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
  }
  ChecksumWorker(const ChecksumWorker&) = delete;
  ChecksumWorker& operator=(const ChecksumWorker&) = delete;

  void submit(Job job) {
    {
      const std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      ++pending_;
    }
    wake_.notify_all();
  }
  // The results so far, without waiting.
  std::vector<Result> take_done() {
    const std::lock_guard lock(mutex_);
    return std::exchange(done_, {});
  }
  // Every result, once no job is left.
  std::vector<Result> wait_all() {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return pending_ == 0; });
    return std::exchange(done_, {});
  }

 private:
  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      Result result{.job = std::move(job)};
      try {
        result.matches = calculate_checksum(result.job.file) == result.job.entry->checksum;
      } catch (...) {
        result.error = std::current_exception();
      }
      {
        const std::lock_guard lock(mutex_);
        done_.push_back(std::move(result));
        --pending_;
      }
      finished_.notify_all();
    }
  }

  std::mutex mutex_;  // guards the members below
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<Job> jobs_;
  std::vector<Result> done_;
  std::size_t pending_ = 0;
  bool stopping_ = false;
  std::jthread thread_;  // last: started once the members above exist, joined first
};

// The transport error of a failed transfer, as the blocking client names them.
[[noreturn]] void throw_transfer_error(const Transfer& t, CURLcode code) {
  if (t.local_error) std::rethrow_exception(t.local_error);
  // libcurl quotes a proxy setting it cannot use as it was given, credentials included.
  const std::string text = utils::proxy::without_credentials(
      t.error_text[0] != '\0' ? t.error_text : curl_easy_strerror(code));
  if (code == CURLE_OPERATION_TIMEDOUT) throw http::TimeoutError(text, t.url);
  if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CONNECT_ERROR) {
    throw http::TlsError(text, t.url);
  }
  throw http::ConnectError(text, t.url);
}

// The finished transfer's outcome: none when the file is in place with its entry's size (its
// checksum is then compared off the transfer thread).
std::optional<FileFailure> finish(Transfer& t, CURLcode code) {
  if (code != CURLE_OK) throw_transfer_error(t, code);
  long status = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    SPDLOG_LOGGER_ERROR(utils::log::root(), "Error downloading {}: status code: {}", t.url, status);
    return FileFailure{t.entry->local_path, "status code: " + std::to_string(status)};
  }
  if (!t.out) open_output(t);  // an empty body still makes an empty file
  t.out->close();
  if (!*t.out) {
    throw fs::filesystem_error("Cannot write file", t.file,
                               std::make_error_code(std::errc::io_error));
  }
  if (t.written != t.entry->size) return FileFailure{t.entry->local_path, "size differs"};
  return std::nullopt;
}

}  // namespace

std::string remote_path_url(std::string_view remote_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kUnsafe = "\"<>\\^`{|}";
  std::string out;
  out.reserve(remote_path.size());
  for (const char c : remote_path) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || kUnsafe.find(c) != std::string_view::npos) {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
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
  BatchFailures failures(batches.size());
  // First every file once; then once more each file that arrived but differs from its entry.
  std::vector<std::vector<const IndexEntry*>> round(batches.size());
  for (std::size_t b = 0; b < batches.size(); ++b) {
    for (const auto& entry : batches[b].entries) round[b].push_back(&entry);
  }
  // Each version's connection limit adds to the others': they share one host.
  const std::size_t connections =
      static_cast<std::size_t>(std::max(1, config_.max_connections())) * batches.size();
  for (int attempt = 1; attempt <= 2; ++attempt) {
    TransferSet set(config_, connections, cancellation);
    std::vector<std::vector<const IndexEntry*>> again(batches.size());
    // Every request counts its time from here: the wait for a free connection is part of it.
    const auto issued = std::chrono::steady_clock::now();
    std::deque<std::unique_ptr<Transfer>> waiting;
    for (std::size_t b = 0; b < batches.size(); ++b) {
      for (const IndexEntry* entry : round[b]) {
        auto t = std::make_unique<Transfer>();
        t->batch = b;
        t->entry = entry;
        t->url = assets_url() + remote_path_url(entry->remote_path);
        const auto file = checked_file(batches[b].target, entry->local_path);
        if (!file) {
          SPDLOG_LOGGER_ERROR(utils::log::root(), "Refusing to write {}: the path leads outside {}",
                              entry->local_path, utils::path_text::to_text(batches[b].target));
          failures[b].push_back({entry->local_path, "refused local path"});
          continue;
        }
        t->file = *file;
        waiting.push_back(std::move(t));
      }
    }
    // The multi handle gets a few more transfers than it has connections, not all of them:
    // libcurl walks every handle it holds on each turn, and each one holds buffers.
    const std::size_t window = 2 * connections;
    const auto admit = [&] {
      while (set.active() < window && !waiting.empty()) {
        auto t = std::move(waiting.front());
        waiting.pop_front();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            config_.download_timeout() - (std::chrono::steady_clock::now() - issued));
        if (left.count() <= 0) {
          throw http::TimeoutError("Timed out waiting for a connection", t->url);
        }
        set.add(std::move(t), left);
      }
    };
    ChecksumWorker checker;
    const auto checked = [&](std::vector<ChecksumWorker::Result> results) {
      for (auto& r : results) {
        if (r.error) std::rethrow_exception(r.error);
        if (r.matches) {
          report.on_file_downloaded(r.job.entry->local_path);
        } else if (attempt == 1) {
          again[r.job.batch].push_back(r.job.entry);
        } else {
          failures[r.job.batch].push_back({r.job.entry->local_path, "checksum differs"});
        }
      }
    };
    for (;;) {
      admit();
      auto done = set.next();
      if (!done) break;
      Transfer& t = *done->first;
      const auto failure = finish(t, done->second);
      if (!failure) {
        checker.submit({.batch = t.batch, .entry = t.entry, .file = t.file});
      } else if (attempt == 1 && failure->reason.ends_with("differs")) {
        again[t.batch].push_back(t.entry);
      } else {
        failures[t.batch].push_back(*failure);
      }
      checked(checker.take_done());
    }
    checked(checker.wait_all());
    round = std::move(again);
  }
  return failures;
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
