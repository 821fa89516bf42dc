#include "asset_manager/client/rest_client.h"

#include <cstdio>
#include <exception>
#include <istream>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <utility>

#include "asset_manager/client/exceptions.h"
#include "utils/json_parse.h"
#include "utils/json_text.h"
#include "utils/path_text.h"
#include "utils/record.h"
#include "utils/url.h"
#include "utils/uuid.h"

namespace asset_manager {

namespace http = utils::http;

namespace {

// Single records and lists of records from a success body; a body that is not JSON throws the
// parser's error, JSON of the wrong shape utils::record::ValidationError.
template <class R>
R _deserialize(const http::HttpResponse& response) {
  return utils::record::loads<R>(response.body);
}
template <class R>
std::vector<R> _deserialize_list(const http::HttpResponse& response) {
  return utils::record::loads_many<R>(response.body);
}

utils::OrderedJson parsed_json(const http::HttpResponse& response) {
  return utils::parse_ordered_json(response.body);
}

void set_json_body(RestRequest& request, const utils::OrderedJson& body) {
  request.body = utils::compact_text(body);
  request.headers.emplace_back("Content-Type", "application/json");
}

http::MultipartPart text_part(std::string name, std::string value) {
  return {.name = std::move(name), .value = std::move(value)};
}

http::MultipartPart file_part(std::string name, const std::filesystem::path& path) {
  return {.name = std::move(name),
          .path = utils::path_text::to_text(path),
          .filename = utils::path_text::to_text(path.filename())};
}

std::string uuid_text(std::string_view id) {
  if (auto canonical = utils::canonical_uuid(id)) return std::move(*canonical);
  throw std::invalid_argument("badly formed hexadecimal UUID string");
}

std::string suite_type_value(SuiteType type) {
  for (const auto& member : kSuiteTypeMembers) {
    if (member.member == type) return std::string(member.value);
  }
  throw std::invalid_argument("unknown suite type");
}

std::string asset_type_value(AssetType type) {
  for (const auto& member : kAssetTypeMembers) {
    if (member.member == type) return std::string(member.value);
  }
  throw std::invalid_argument("unknown asset type");
}

}  // namespace

AssetManagerClient::AssetManagerClient(const AssetManagerConfig& config, http::HttpClient& http)
    : config_(config), http_(http) {}

std::optional<std::string> AssetManagerClient::get_authorization_header() const {
  // A renewal of the token is a request too: a cancel ends it as it ends the call.
  const auto token = config_.auth_token(stop_check_);
  if (!token || token->empty()) return std::nullopt;
  return "Bearer " + *token;
}

http::HttpResponse AssetManagerClient::send(std::string method, RestRequest request) {
  // One limit for the silences and for the exchange as a whole: a body that drips a byte at a
  // time never falls silent for long, but still ends within the limit.
  const http::Seconds limit = request.timeout.value_or(config_.rest_timeout());
  http::HttpRequest out{.method = std::move(method),
                        .url = std::move(request.url),
                        .headers = std::move(request.headers),
                        .body = std::move(request.body),
                        .multipart = std::move(request.multipart),
                        .timeout = limit,
                        .total_timeout = limit,
                        .max_body_bytes = request.max_body_bytes,
                        .upload_progress = std::move(request.upload_progress),
                        .stop = stop_check_,
                        .body_file = request.body_file};
  // The bearer header wins over any "Authorization" of the call or of extra_headers; with no
  // token there is none at all.
  if (auto bearer = get_authorization_header()) {
    out.set_header("Authorization", std::move(*bearer));
  } else {
    out.remove_header("Authorization");
  }
  auto response = http_.send(out);
  if (response.status >= 400 && response.status <= 599) {
    throw http::StatusError(response.status, std::move(response.reason),
                            std::move(response.headers), std::move(response.body), response.url);
  }
  return response;
}

http::HttpResponse AssetManagerClient::_get(RestRequest request) {
  return send("GET", std::move(request));
}
http::HttpResponse AssetManagerClient::_post(RestRequest request) {
  return send("POST", std::move(request));
}
http::HttpResponse AssetManagerClient::_put(RestRequest request) {
  return send("PUT", std::move(request));
}
http::HttpResponse AssetManagerClient::_delete(RestRequest request) {
  return send("DELETE", std::move(request));
}

http::HttpResponse AssetManagerClient::upload(const std::string& asset_name, RestRequest request) {
  request.timeout = config_.upload_timeout();
  request.upload_progress = upload_progress_;
  try {
    return _post(std::move(request));
  } catch (const http::TimeoutError&) {
    std::throw_with_nested(
        TimeoutException("Failed to upload asset " + asset_name + ". Request timed out"));
  }
}

std::string AssetManagerClient::_join_dependencies(const std::vector<std::string>& asset_names) {
  std::string joined;
  for (std::size_t i = 0; i < asset_names.size(); ++i) {
    if (i > 0) joined += '|';
    joined += asset_names[i];
  }
  return joined;
}

utils::OrderedJson AssetManagerClient::ping() {
  return parsed_json(_get({.url = config_.api_url({"ping"})}));
}

Asset AssetManagerClient::get_asset(const std::string& asset_name) {
  return _deserialize<Asset>(_get({.url = config_.api_asset_url(asset_name)}));
}

std::vector<Asset> AssetManagerClient::list_assets(const AssetListQuery& query) {
  std::optional<std::string> suite_type;
  if (query.suite_type) suite_type = suite_type_value(*query.suite_type);
  const std::string encoded = http::form_encode({
      {"include_archived", query.include_archived ? "True" : "False"},
      {"asset_name", query.asset_name},
      {"asset_type_name", query.asset_type_name},
      {"suite_type", suite_type},
  });
  return _deserialize_list<Asset>(_get({.url = config_.api_url({"assets"}) + "?" + encoded}));
}

Version AssetManagerClient::create_asset(const std::string& asset_name,
                                         const std::string& version_name, AssetType asset_type,
                                         const std::vector<std::string>& dependencies,
                                         const std::filesystem::path& tar_path) {
  RestRequest request{
      .url = config_.api_url({"assets"}),
      .multipart = {text_part("asset_name", asset_name), text_part("version_name", version_name),
                    text_part("asset_type", asset_type_value(asset_type)),
                    text_part("dependencies", _join_dependencies(dependencies)),
                    file_part("asset_files_tar", tar_path)}};
  return _deserialize<Version>(upload(asset_name, std::move(request)));
}

Asset AssetManagerClient::update_asset(const std::string& asset_name, bool is_archived) {
  RestRequest request{.url = config_.api_asset_url(asset_name)};
  set_json_body(request, {{"is_archived", is_archived}});
  return _deserialize<Asset>(_put(std::move(request)));
}

void AssetManagerClient::delete_asset(const std::string& asset_name) {
  _delete({.url = config_.api_asset_url(asset_name)});
}

Lock AssetManagerClient::lock_asset(const std::string& asset_name, const std::string& version_url) {
  RestRequest request{.url = config_.api_asset_url(asset_name, {"lock"})};
  set_json_body(request, {{"version_url", version_url}});
  return _deserialize<Lock>(_post(std::move(request)));
}

void AssetManagerClient::unlock_asset(const std::string& asset_name) {
  _delete({.url = config_.api_asset_url(asset_name, {"lock"})});
}

Lock AssetManagerClient::get_asset_lock_details(const std::string& asset_name) {
  return _deserialize<Lock>(_get({.url = config_.api_asset_url(asset_name, {"lock"})}));
}

Version AssetManagerClient::get_asset_version(const std::string& asset_name,
                                              const std::string& version_name) {
  return _deserialize<Version>(_get({.url = config_.api_version_url(asset_name, version_name)}));
}

Version AssetManagerClient::get_latest_asset_version(const std::string& asset_name) {
  return _deserialize<Version>(
      _get({.url = config_.api_asset_url(asset_name, {"latest_version"})}));
}

std::string AssetManagerClient::get_latest_version_file(const std::string& asset_name,
                                                        const std::string& file_path) {
  // Encoded here with nothing exempt and once more by the URL builder: "/" arrives as %252F.
  const std::string url = config_.api_asset_url(
      asset_name, {"latest_version", "files", utils::url::percent_encode(file_path)});
  // A file of up to kMaxFileBodyBytes: bounded as a whole like the file area's transfers.
  return _get({.url = url,
               .timeout = config_.download_timeout(),
               .max_body_bytes = kMaxFileBodyBytes})
      .body;
}

std::vector<VersionScripts> AssetManagerClient::get_latest_version_scripts(
    const std::string& asset_name) {
  return _deserialize_list<VersionScripts>(
      _get({.url = config_.api_asset_url(asset_name, {"latest_version", "scripts"})}));
}

Version AssetManagerClient::get_asset_version_by_id(const std::string& version_id) {
  return _deserialize<Version>(_get({.url = config_.api_url({"versions", version_id})}));
}

namespace {

// Reads a spooled body back: a read-only stream buffer over an open C file, seekable to its start.
class SpoolBuffer : public std::streambuf {
 public:
  explicit SpoolBuffer(std::FILE* file) : file_(file) { setg(buffer_, buffer_, buffer_); }

 protected:
  int_type underflow() override {
    const std::size_t got = std::fread(buffer_, 1, sizeof(buffer_), file_);
    if (got == 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + got);
    return traits_type::to_int_type(buffer_[0]);
  }
  pos_type seekoff(off_type offset, std::ios_base::seekdir way, std::ios_base::openmode) override {
    if (offset != 0 || way != std::ios_base::beg) return pos_type(off_type(-1));
    return seekpos(0, std::ios_base::in);
  }
  pos_type seekpos(pos_type position, std::ios_base::openmode) override {
    if (position != pos_type(0)) return pos_type(off_type(-1));
    std::rewind(file_);
    setg(buffer_, buffer_, buffer_);
    return position;
  }

 private:
  std::FILE* file_;
  char buffer_[64 * 1024];
};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

Index AssetManagerClient::get_index(const std::string& asset_name,
                                    const std::string& version_name) {
  // The body of a large version is tens of MiB, as much again as its parsed entries: it goes to
  // an anonymous temporary file (removed by the system when closed, whatever happens) and is read
  // from there straight into the entries, so the two are never in memory together.
  const std::unique_ptr<std::FILE, FileCloser> spool(std::tmpfile());
  const std::string url = config_.api_version_url(asset_name, version_name, {"index"});
  if (!spool) {
    return parse_index_json(_get({.url = url}).body);  // no temporary folder: in memory then
  }
  const http::HttpResponse response = _get({.url = url, .body_file = spool.get()});
  SpoolBuffer buffer(spool.get());
  std::istream in(&buffer);
  return load_index_stream(in, static_cast<std::size_t>(response.spooled_bytes), url);
}

std::vector<Version> AssetManagerClient::list_asset_versions(const std::string& asset_name) {
  return _deserialize_list<Version>(_get({.url = config_.api_asset_url(asset_name, {"versions"})}));
}

Version AssetManagerClient::publish_version(const std::string& asset_name,
                                            const std::string& version_name,
                                            const std::string& new_name) {
  RestRequest request{.url = config_.api_version_url(asset_name, version_name)};
  set_json_body(request, {{"version_name", new_name}});
  return _deserialize<Version>(_put(std::move(request)));
}

Version AssetManagerClient::save_asset(const std::string& asset_name,
                                       const std::filesystem::path& changes_path,
                                       const std::filesystem::path& tar_path) {
  RestRequest request{
      .url = config_.api_asset_url(asset_name, {"versions"}),
      .multipart = {file_part("changes", changes_path), file_part("changed_files_tar", tar_path)}};
  return _deserialize<Version>(upload(asset_name, std::move(request)));
}

Version AssetManagerClient::save_and_publish_new_asset_version(
    const std::string& asset_name, const std::string& version_url, const std::string& version_name,
    const std::vector<std::string>& dependencies, const std::filesystem::path& changes_path,
    const std::filesystem::path& tar_path) {
  RestRequest request{
      .url = config_.api_asset_url(asset_name, {"new_version"}),
      .multipart = {text_part("version_url", version_url), text_part("version_name", version_name),
                    text_part("dependencies", _join_dependencies(dependencies)),
                    file_part("changes", changes_path), file_part("changed_files_tar", tar_path)}};
  return _deserialize<Version>(upload(asset_name, std::move(request)));
}

VersionDependency AssetManagerClient::create_dependency(const VersionRef& version,
                                                        const VersionRef& depends_on) {
  RestRequest request{.url = config_.api_version_dependency_url(version.asset, version.version)};
  set_json_body(request, {{"asset", depends_on.asset}, {"version", depends_on.version}});
  return _deserialize<VersionDependency>(_post(std::move(request)));
}

void AssetManagerClient::delete_dependency(const VersionRef& version,
                                           const VersionRef& depends_on) {
  _delete({.url = config_.api_version_dependency_url(version.asset, version.version,
                                                     {depends_on.asset, depends_on.version})});
}

std::vector<Version> AssetManagerClient::list_dependants(const std::string& asset_name,
                                                         const std::string& version_name) {
  return _deserialize_list<Version>(
      _get({.url = config_.api_version_dependant_url(asset_name, version_name)}));
}

std::vector<Version> AssetManagerClient::list_dependencies(const std::string& asset_name,
                                                           const std::string& version_name) {
  return _deserialize_list<Version>(
      _get({.url = config_.api_version_dependency_url(asset_name, version_name)}));
}

utils::OrderedJson AssetManagerClient::create_git_repository(const utils::OrderedJson& repository) {
  RestRequest request{.url = config_.api_repositories_url()};
  set_json_body(request, repository);
  return parsed_json(_post(std::move(request)));
}

utils::OrderedJson AssetManagerClient::get_git_repository(std::string_view repository_id) {
  return parsed_json(_get({.url = config_.api_repositories_url({uuid_text(repository_id)})}));
}

utils::OrderedJson AssetManagerClient::list_git_suite(std::string_view repository_id) {
  return parsed_json(
      _get({.url = config_.api_repositories_url({uuid_text(repository_id) + "/suites"})}));
}

utils::OrderedJson AssetManagerClient::create_git_suite(std::string_view repository_id,
                                                        const std::string& relative_path) {
  RestRequest request{.url = config_.api_repositories_url({uuid_text(repository_id) + "/suites"})};
  set_json_body(request, {{"relative_path", relative_path}});
  return parsed_json(_post(std::move(request)));
}

http::HttpResponse AssetManagerClient::list_available_suites_in_repository(
    std::string_view repository_id) {
  return _get(
      {.url = config_.api_repositories_url({uuid_text(repository_id) + "/available_suites"})});
}

http::HttpResponse AssetManagerClient::list_available_suites_scripts(std::string_view repository_id,
                                                                     std::string_view suite_id) {
  return _get(
      {.url = config_.api_repositories_url(
           {uuid_text(repository_id) + "/available_suites/" + uuid_text(suite_id) + "/scripts"})});
}

}  // namespace asset_manager
