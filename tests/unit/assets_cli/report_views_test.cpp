#include "assets_cli/report_views.h"

#include <gtest/gtest.h>

#include <string>

namespace assets_cli {
namespace {

using asset_manager::ChangeReport;
using asset_manager::DependencyReport;

TEST(ChangeListing, GroupsAddedModifiedDeletedWithThePathsInOneColumn) {
  const ChangeReport report = {
      {"deleted", {"Data/old.bin"}},
      {"modified", {"A.script", "Scripts/Login.script"}},
      {"added", {"New 1.txt", "\xC3\xA4.txt"}},
  };
  EXPECT_EQ(change_listing(report, "Main"),
            "added:    New 1.txt\n"
            "added:    \xC3\xA4.txt\n"
            "modified: A.script\n"
            "modified: Scripts/Login.script\n"
            "deleted:  Data/old.bin\n");
}

TEST(ChangeListing, WithoutChangesSaysSoInOneLine) {
  const std::string expected = "nothing to save: the folder matches the latest version of Main\n";
  EXPECT_EQ(change_listing({{"added", {}}, {"deleted", {}}, {"modified", {}}}, "Main"), expected);
  // A list that the report leaves out counts as empty.
  EXPECT_EQ(change_listing({}, "Main"), expected);
}

TEST(ChangeListing, ControlCharactersInNamesCannotBreakTheLines) {
  const ChangeReport report = {{"added", {"evil\nmodified: x\x1b[2J"}}};
  EXPECT_EQ(change_listing(report, "Main"), "added:    evil?modified: x?[2J\n");
  EXPECT_EQ(change_listing({}, "A\rB"),
            "nothing to save: the folder matches the latest version of A?B\n");
}

TEST(ChangeReportJson, HoldsAllThreeListsInKeyOrder) {
  EXPECT_EQ(change_report_json({{"modified", {"b", "a"}}}).dump(),
            R"({"added":[],"deleted":[],"modified":["b","a"]})");
}

TEST(DependencyReport, ReadableFieldsAndJsonHoldEveryList) {
  const DependencyReport report = {
      {"existing_asset_dependencies", {"Lib", "Other"}},
      {"required_asset_dependencies", {"Lib"}},
      {"extra_asset_dependencies", {"Other"}},
  };
  const Fields expected = {
      {"existing", "Lib, Other"}, {"required", "Lib"}, {"missing", "-"}, {"extra", "Other"}};
  EXPECT_EQ(dependency_report_fields(report), expected);
  EXPECT_EQ(dependency_report_json(report).dump(),
            R"({"existing_asset_dependencies":["Lib","Other"],)"
            R"("required_asset_dependencies":["Lib"],"missing_asset_dependencies":[],)"
            R"("extra_asset_dependencies":["Other"]})");
}

}  // namespace
}  // namespace assets_cli
