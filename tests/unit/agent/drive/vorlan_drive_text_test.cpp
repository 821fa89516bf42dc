#include <gtest/gtest.h>

#include "agent/drive/vorlan_drive_starter.h"

namespace agent::drive {
namespace {

using Struct = XmlRpcValue::Struct;
using Array = XmlRpcValue::Array;

TEST(VorlanDriveText, OutputFilterDropsEchoLinesAndAngleBrackets) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {">>> put 1\n1\n<<< 1\nLog <b>bold</b>\n", "1\nLog bbold/b\n"},
      {"", ""},
      {">>> only echo", ""},
      {"a>>>b\n  >>> indented echo stays", "ab\n   indented echo stays"},
      {"one\n\ntwo", "one\n\ntwo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VorlanDriveStarter::filterVorlanFunctionalOutput(c.in), c.out) << c.in;
  }
}

TEST(VorlanDriveText, ResultTextSpreadsOnlyTheFirstLevelOfResult) {
  struct Case {
    XmlRpcValue response;
    const char* text;
  };
  const Case cases[] = {
      {XmlRpcValue::empty_struct(), ""},
      {XmlRpcValue(Struct{{"Output", ">>> go\nLog <x>"},
                          {"Result", Struct{{"Status", "Success"}, {"Errors", 0}}}}),
       "Output=Log x, Result=Status=Success, Errors=0, "},
      {XmlRpcValue(
           Struct{{"Result", Struct{{"RunDate", XmlRpcValue::DateTime{"20240102T03:04:05"}},
                                    {"Ratio", 0.5},
                                    {"Ok", true},
                                    {"Nested", Struct{{"k", "v"}, {"l", Array{"a", 1.0}}}}}},
                  {"ReturnValue", Array{Struct{{"Name", "sut"}, {"Status", "Connected"}}}},
                  {"Count", 3}}),
       "Result=RunDate=20240102T03:04:05, Ratio=0.5, Ok=True, Nested={'k': 'v', 'l': ['a', "
       "1.0]}, ReturnValue=[{'Name': 'sut', 'Status': 'Connected'}], Count=3, "},
      // A Result that is no map is written like any other member.
      {XmlRpcValue(Struct{{"Result", "plain"}, {"Output", ""}}), "Result=plain, Output=, "},
  };
  for (const auto& c : cases) EXPECT_EQ(VorlanDriveStarter::stringFromResponse(c.response), c.text);
}

TEST(VorlanDriveText, ResultTextRefusesWhatIsNoResultDictionary) {
  EXPECT_THROW(VorlanDriveStarter::stringFromResponse(XmlRpcValue(Array{"x"})), XmlRpcTypeError);
  EXPECT_THROW(VorlanDriveStarter::stringFromResponse(XmlRpcValue(Struct{{"Output", 1}})),
               XmlRpcTypeError);
}

TEST(VorlanDriveText, FailureResultDropsAngleBracketsAndKeepsItsShape) {
  const DriveResult r = failure_result("Fault 1: '<class 'x'>: <bad>'");
  EXPECT_EQ(r.text,
            XmlRpcValue("Status=Failure, Errors=1.0, Successes=0.0, faultString=Fault 1: 'class "
                        "'x': bad'"));
  EXPECT_EQ(r.dictionary,
            XmlRpcValue(Struct{{"Output", "Fault 1: 'class 'x': bad'"},
                               {"Result", Struct{{"Status", "Failure"},
                                                 {"Errors", "1.0"},
                                                 {"Successes", "0.0"},
                                                 {"faultString", "Fault 1: 'class 'x': bad'"}}}}));
}

}  // namespace
}  // namespace agent::drive
