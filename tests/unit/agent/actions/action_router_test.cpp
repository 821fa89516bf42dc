#include "agent/actions/action_router.h"

#include <gtest/gtest.h>

#include <string>

namespace agent {
namespace {

using Json = utils::OrderedJson;

// Each handler answers with its own name, so the result shows where a message went.
ActionHandler named(const char* name) {
  return [name](const Json&) { return Json(name); };
}

TEST(ActionRouter, SendsDownloadActionsToTheAssetHandlerAndTheRestToFileActions) {
  const ActionRouter router(named("files"), named("assets"));
  const struct {
    Json message;
    const char* handler;
  } cases[] = {
      {{{"action", "download_asset"}}, "assets"},
      {{{"action", "download_asset_progress"}}, "assets"},
      {{{"action", "cancel_download_asset"}}, "assets"},
      {{{"action", "listLexiq"}}, "files"},
      {{{"action", "download_assets"}}, "files"},  // names match whole, not by prefix
      {{{"action", 7}}, "files"},  // a name that is not a text is left to the file actions
      {{{"path", "x"}}, "files"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(router.route(c.message), Json(c.handler)) << c.message.dump();
  }
}

TEST(ActionRouter, DownloadActionsWithoutAnAssetHandlerGetAnEmptyResult) {
  const ActionRouter router(named("files"));
  EXPECT_EQ(router.route({{"action", "download_asset"}}), Json::array());
  EXPECT_EQ(router.route({{"action", "saveFile"}}), Json("files"));
}

}  // namespace
}  // namespace agent
