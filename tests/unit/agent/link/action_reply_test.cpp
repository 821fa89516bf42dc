#include "agent/link/action_reply.h"

#include <gtest/gtest.h>

#include <optional>

namespace agent {
namespace {

using Json = utils::OrderedJson;

TEST(FileActionReply, DeferredAlwaysOtherwiseOnlyNonEmpty) {
  const struct {
    Json message;
    Json ident;
    Json result;
    std::optional<Json> reply;
  } cases[] = {
      {{{"action", "x"}, {"deferred", "d"}, {"vorlanDriveMsgIdent", 7}},
       7,
       Json::array(),
       Json{{"deferred", "d"}, {"vorlanDriveMsgIdent", 7}, {"results", Json::array()}}},
      {{{"action", "x"}, {"vorlanDriveMsgIdent", 7}}, 7, Json::array(), std::nullopt},
      {{{"action", "x"}, {"vorlanDriveMsgIdent", 7}}, 7, "", std::nullopt},
      {{{"action", "x"}, {"vorlanDriveMsgIdent", 7}}, 7, Json::object(), std::nullopt},
      {{{"action", "x"}}, 0, "text", Json{{"msg", "text"}, {"vorlanDriveMsgIdent", 0}}},
      {{{"action", "x"}, {"vorlanDriveMsgIdent", "id"}},
       "id",
       Json{{"result", "error"}},
       Json{{"msg", {{"result", "error"}}}, {"vorlanDriveMsgIdent", "id"}}},
  };
  for (const auto& c : cases) {
    const auto reply = action_reply(c.message, c.ident, c.result);
    ASSERT_EQ(reply.has_value(), c.reply.has_value()) << c.message.dump();
    if (reply) {
      EXPECT_EQ(reply->dump(), c.reply->dump());  // member order counts
    }
  }
}

}  // namespace
}  // namespace agent
