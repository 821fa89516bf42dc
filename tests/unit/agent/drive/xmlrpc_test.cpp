#include "agent/drive/xmlrpc.h"

#include <gtest/gtest.h>

#include <limits>

#include "utils/log.h"

namespace agent::drive {
namespace {

using Struct = XmlRpcValue::Struct;
using Array = XmlRpcValue::Array;

std::string response(std::string_view value_xml) {
  return "<?xml version='1.0'?><methodResponse><params><param>" + std::string(value_xml) +
         "</param></params></methodResponse>";
}

TEST(XmlRpcDecode, EveryTypeFromItsXml) {
  struct Case {
    const char* xml;
    XmlRpcValue expected;
  };
  const Case cases[] = {
      {"<value><string>a &amp; &lt;b&gt;</string></value>", XmlRpcValue("a & <b>")},
      {"<value><string>  spaced  </string></value>", XmlRpcValue("  spaced  ")},
      {"<value><string></string></value>", XmlRpcValue("")},
      {"<value><string><![CDATA[x<y]]></string></value>", XmlRpcValue("x<y")},
      {"<value>untyped text</value>", XmlRpcValue("untyped text")},
      {"<value></value>", XmlRpcValue("")},
      {"<value><i4>-7</i4></value>", XmlRpcValue(-7)},
      {"<value><int> +42 </int></value>", XmlRpcValue(42)},
      {"<value><i8>9007199254740993</i8></value>", XmlRpcValue(std::int64_t{9007199254740993})},
      {"<value><boolean>1</boolean></value>", XmlRpcValue(true)},
      {"<value><boolean>0</boolean></value>", XmlRpcValue(false)},
      {"<value><double>0.5</double></value>", XmlRpcValue(0.5)},
      {"<value><double>-1e3</double></value>", XmlRpcValue(-1000.0)},
      {"<value><dateTime.iso8601>20240102T03:04:05</dateTime.iso8601></value>",
       XmlRpcValue(XmlRpcValue::DateTime{"20240102T03:04:05"})},
      {"<value><base64>aGVs\nbG8=</base64></value>", XmlRpcValue(XmlRpcValue::Bytes{"hello"})},
      {"<value><base64></base64></value>", XmlRpcValue(XmlRpcValue::Bytes{""})},
      // References are resolved and text outside ASCII skipped before the decoding, as ever.
      {"<value><base64>YW&#74;j</base64></value>", XmlRpcValue(XmlRpcValue::Bytes{"abc"})},
      {"<value><base64>YWJj\xC3\xA9ZGVm</base64></value>",
       XmlRpcValue(XmlRpcValue::Bytes{"abcdef"})},
      {"<value><base64><![CDATA[YWJj]]>ZGVm</base64></value>",
       XmlRpcValue(XmlRpcValue::Bytes{"abcdef"})},
      {"<value><nil/></value>", XmlRpcValue()},
      {"<value><array><data></data></array></value>", XmlRpcValue(Array{})},
      {"<value><array><data>\n <value><int>1</int></value>\n <value>two</value>\n"
       "</data></array></value>",
       XmlRpcValue(Array{1, "two"})},
      // Member order is the tool's order, not sorted; a repeated key keeps its first place.
      {"<value><struct><member><name>zeta</name><value><int>1</int></value></member>"
       "<member><name>alpha</name><value><string>x</string></value></member>"
       "<member><name>zeta</name><value><int>3</int></value></member></struct></value>",
       XmlRpcValue(Struct{{"zeta", 3}, {"alpha", "x"}})},
      {"<value><struct></struct></value>", XmlRpcValue::empty_struct()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(decode_method_response(response(c.xml)), c.expected);
    std::string document = response(c.xml);
    EXPECT_EQ(decode_method_response_in_place(document), c.expected);
  }
}

// Character data is resolved by the codec itself, so a NUL from "&#0;" stays inside its text
// instead of ending it; CDATA is taken as written.
TEST(XmlRpcDecode, ReferencesAreResolvedWithoutCuttingTheText) {
  const struct {
    const char* xml;
    std::string expected;
  } cases[] = {
      {"<value><string>a&#0;b</string></value>", std::string("a\0b", 3)},
      {"<value><string>&#x0;&#X00;&#00;</string></value>", std::string(3, '\0')},
      {"<value>untyped &#0;&#1;</value>", std::string("untyped \0\x01", 10)},
      {"<value><string>&#233;&#x20AC;&#x1F600;</string></value>",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"<value><string>&lt;&gt;&amp;&quot;&apos;</string></value>", "<>&\"'"},
      // Not a reference: kept as written, as before.
      {"<value><string>&unknown; &# &#x; &#12 a&b</string></value>", "&unknown; &# &#x; &#12 a&b"},
      {"<value><string><![CDATA[&#0;&amp;]]></string></value>", "&#0;&amp;"},
      {"<value><string>&amp;#0;</string></value>", "&#0;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(decode_method_response(response(c.xml)), XmlRpcValue(c.expected));
  }
  // A member name holds a NUL just as well; blank text between elements may be a reference.
  EXPECT_EQ(decode_method_response(response("<value><struct>&#32;<member><name>k&#0;</name>"
                                            "<value><int>1</int></value></member></struct>"
                                            "</value>")),
            XmlRpcValue(Struct{{std::string("k\0", 2), 1}}));
  for (const char* bad : {"&#x110000;", "&#99999999999;", "&#xD800;"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(decode_method_response(
                     response(std::string("<value><string>") + bad + "</string></value>")),
                 XmlRpcError);
  }
}

// A struct of many members is decoded and converted in linear time, in the tool's order, a
// repeated name keeping its first place with its last value. (Quadratic code would take minutes
// on this size; the test's time-out catches that.)
TEST(XmlRpcDecode, LargeStructsKeepOrderAndRepeatedNames) {
  constexpr int kMembers = 200'000;
  std::string xml = "<value><struct>";
  for (int i = kMembers - 1; i >= 0; --i) {
    xml += "<member><name>m" + std::to_string(i) + "</name><value><int>" + std::to_string(i) +
           "</int></value></member>";
  }
  xml += "<member><name>m7</name><value><string>last</string></value></member>";
  xml += "</struct></value>";
  const XmlRpcValue value = decode_method_response(response(xml));
  const auto& members = value.as_struct();
  ASSERT_EQ(members.size(), static_cast<std::size_t>(kMembers));
  EXPECT_EQ(members.front(), (XmlRpcValue::Member{"m199999", 199999}));
  EXPECT_EQ(members.back(), (XmlRpcValue::Member{"m0", 0}));
  EXPECT_EQ(members[kMembers - 8], (XmlRpcValue::Member{"m7", "last"}));

  const nlohmann::ordered_json json = value.to_json();
  ASSERT_EQ(json.size(), static_cast<std::size_t>(kMembers));
  EXPECT_EQ(json.begin().key(), "m199999");
  EXPECT_EQ(json["m7"], "last");
  EXPECT_EQ(json["m0"], 0);
  // A struct built with a repeated key converts like assignment would: first place, last value.
  EXPECT_EQ(XmlRpcValue(Struct{{"a", 1}, {"b", 2}, {"a", 3}}).to_json().dump(), R"({"a":3,"b":2})");
}

TEST(XmlRpcDecode, SeveralParamsBecomeAnArray) {
  EXPECT_EQ(decode_method_response("<methodResponse><params>"
                                   "<param><value><int>1</int></value></param>"
                                   "<param><value><int>2</int></value></param>"
                                   "</params></methodResponse>"),
            XmlRpcValue(Array{1, 2}));
}

TEST(XmlRpcDecode, LatinOneDocumentIsConvertedToUtf8) {
  EXPECT_EQ(decode_method_response("<?xml version='1.0' encoding='ISO-8859-1'?>" +
                                   response("<value><string>caf\xE9</string></value>")),
            XmlRpcValue("caf\xC3\xA9"));
}

TEST(XmlRpcDecode, FaultBecomesXmlRpcFaultWithItsText) {
  const std::string doc =
      "<methodResponse><fault><value><struct>"
      "<member><name>faultCode</name><value><int>4</int></value></member>"
      "<member><name>faultString</name><value><string>&lt;bad&gt; thing</string></value>"
      "</member></struct></value></fault></methodResponse>";
  try {
    decode_method_response(doc);
    FAIL() << "no fault thrown";
  } catch (const XmlRpcFault& fault) {
    EXPECT_EQ(fault.code(), 4);
    EXPECT_EQ(fault.fault_string(), "<bad> thing");
    EXPECT_STREQ(fault.what(), "Fault 4: '<bad> thing'");
  }
}

TEST(XmlRpcDecode, MalformedDocumentsGiveClearErrors) {
  struct Case {
    std::string doc;
    const char* message_part;
  };
  const Case cases[] = {
      {"not xml at all", "malformed XML-RPC response"},
      {"<methodResponse><params>", "malformed XML-RPC response"},
      {"", "malformed XML-RPC response"},
      {"<html><body>502</body></html>", "root element <html>"},
      {"<methodResponse></methodResponse>", "expected <params> or <fault>"},
      {response("<value><struct><member><value>1</value></member></struct></value>"),
       "member without a <name>"},
      {response("<value><struct><member><name>a</name></member></struct></value>"),
       "member without a <value>"},
      {response("<value><float>1.0</float></value>"), "unknown XML-RPC type <float>"},
      {response("<value><int>12abc</int></value>"), "bad <int> value"},
      {response("<value><i4>99999999999999999999</i4></value>"), "bad <i4> value"},
      {response("<value><double>x</double></value>"), "bad <double> value"},
      {response("<value><boolean>yes</boolean></value>"), "bad <boolean> value"},
      {response("<value><base64>abc</base64></value>"), "bad <base64> value"},
      {response("<value><string>\xFF\xFE</string></value>"), "invalid UTF-8"},
      {response("<value><base64>YWJj\xFF</base64></value>"), "invalid UTF-8"},
      {response("<value><int>1</int><int>2</int></value>"), "more than one type"},
      {response("<value><string><b>x</b></string></value>"), "unexpected element <b>"},
      {"<methodResponse><fault><value><struct></struct></value></fault></methodResponse>",
       "fault without faultCode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    try {
      decode_method_response(c.doc);
      ADD_FAILURE() << "no error";
    } catch (const XmlRpcFault&) {
      ADD_FAILURE() << "a malformed document is not a fault";
    } catch (const XmlRpcError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

TEST(XmlRpcDecode, DeepNestingIsRefusedWithoutCrashing) {
  std::string xml;
  for (int i = 0; i < 5000; ++i) xml += "<value><array><data>";
  EXPECT_THROW(decode_method_response(response(xml)), XmlRpcError);
}

TEST(XmlRpcEncode, CallRoundTripsThroughTheDecoderForEveryType) {
  const XmlRpcValue all(Struct{
      {"z", "a<b>&c"},
      {"a", 10},
      {"t", true},
      {"f", false},
      {"d", 0.1},
      {"when", XmlRpcValue::DateTime{"20240102T03:04:05"}},
      {"raw", XmlRpcValue::Bytes{std::string("\x00\xFF png", 6)}},
      {"list", Array{1, "x", Array{}}},
      {"empty", XmlRpcValue::empty_struct()},
  });
  const std::string call = encode_method_call("CaptureImage", {all, "", 10});
  EXPECT_NE(call.find("<methodName>CaptureImage</methodName>"), std::string::npos);
  EXPECT_NE(call.find("<string>a&lt;b&gt;&amp;c</string>"), std::string::npos);
  // The call's params read back through a response document give the same values in order.
  const auto params_start = call.find("<params>");
  const auto params_end = call.find("</params>") + std::string("</params>").size();
  const std::string as_response = "<methodResponse>" +
                                  call.substr(params_start, params_end - params_start) +
                                  "</methodResponse>";
  EXPECT_EQ(decode_method_response(as_response), XmlRpcValue(Array{all, "", 10}));
  EXPECT_EQ(decode_method_response(encode_method_response(all)), all);
}

TEST(XmlRpcEncode, RefusesWhatCannotBeSent) {
  struct Case {
    XmlRpcValue param;
    const char* message;
  };
  const Case cases[] = {
      {XmlRpcValue(), "cannot marshal None unless allow_none is enabled"},
      {XmlRpcValue(Struct{{"path", XmlRpcValue()}}),
       "cannot marshal None unless allow_none is enabled"},
      {XmlRpcValue(Array{1, XmlRpcValue()}), "cannot marshal None unless allow_none is enabled"},
      {XmlRpcValue(std::int64_t{1} << 31), "int exceeds XML-RPC limits"},
  };
  for (const auto& c : cases) {
    try {
      encode_method_call("execute", {"ok", c.param});
      ADD_FAILURE() << "no error for " << value_repr(c.param);
    } catch (const XmlRpcError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_NO_THROW(encode_method_call("x", {XmlRpcValue(std::numeric_limits<std::int32_t>::min())}));
}

TEST(XmlRpcEncode, ResponseStartIsWhatTheCutWholeDocumentShows) {
  // Megabytes of pixels between texts that need escapes and multi-byte characters: the start is
  // built without the whole, and must read exactly like the whole document cut for the log.
  const XmlRpcValue value(Array{
      XmlRpcValue(Struct{{"na\xC3\xAFve <&>", "\xE2\x82\xAC\xE2\x82\xAC x"},
                         {"data", XmlRpcValue(XmlRpcValue::Bytes{std::string(3'000'001, '\x9c')})},
                         {"after", 12}}),
      "tail \xF0\x9F\x98\x80"});
  const std::string whole = encode_method_response(value);
  std::vector<std::size_t> limits;  // every cut inside the texts and into the pixels, and the end
  for (std::size_t limit = 0; limit < 400; ++limit) limits.push_back(limit);
  for (std::size_t limit = whole.size() - 80; limit < whole.size() + 3; ++limit) {
    limits.push_back(limit);
  }
  for (const std::size_t limit : limits) {
    SCOPED_TRACE(limit);
    utils::TextStart start = encode_method_response_start(value, limit);
    EXPECT_EQ(start.full_size, whole.size());
    EXPECT_EQ(utils::log::with_cut_note(std::move(start.text), start.full_size),
              utils::log::cut(whole, limit));
  }
}

TEST(XmlRpcEncode, FaultResponseReadsBackAsTheFault) {
  try {
    decode_method_response(encode_fault_response(-3, "it's <wrong>"));
    FAIL() << "no fault";
  } catch (const XmlRpcFault& fault) {
    EXPECT_EQ(fault.code(), -3);
    EXPECT_STREQ(fault.what(), "Fault -3: \"it's <wrong>\"");
  }
}

TEST(XmlRpcText, PythonStyleForms) {
  struct Case {
    XmlRpcValue value;
    const char* text;  // value_text
    const char* repr;  // value_repr
  };
  const Case cases[] = {
      {XmlRpcValue("plain"), "plain", "'plain'"},
      {XmlRpcValue("it's"), "it's", "\"it's\""},
      {XmlRpcValue("both ' \" q"), "both ' \" q", "'both \\' \" q'"},
      {XmlRpcValue("a\nb\\c\x01"), "a\nb\\c\x01", "'a\\nb\\\\c\\x01'"},
      {XmlRpcValue("caf\xC3\xA9"), "caf\xC3\xA9", "'caf\xC3\xA9'"},
      {XmlRpcValue(-12), "-12", "-12"},
      {XmlRpcValue(1.0), "1.0", "1.0"},
      {XmlRpcValue(0.1), "0.1", "0.1"},
      {XmlRpcValue(1e16), "1e+16", "1e+16"},
      {XmlRpcValue(true), "True", "True"},
      {XmlRpcValue(false), "False", "False"},
      {XmlRpcValue(), "None", "None"},
      {XmlRpcValue(XmlRpcValue::DateTime{"20240102T03:04:05"}), "20240102T03:04:05",
       "20240102T03:04:05"},
      {XmlRpcValue(XmlRpcValue::Bytes{std::string("a'\x00\xFF", 4)}), "b\"a'\\x00\\xff\"",
       "b\"a'\\x00\\xff\""},
      {XmlRpcValue(Array{"x", 1, 2.5, Array{}}), "['x', 1, 2.5, []]", "['x', 1, 2.5, []]"},
      {XmlRpcValue(Struct{{"Name", "sut"}, {"Status", "Connected"}, {"n", Struct{{"k", false}}}}),
       "{'Name': 'sut', 'Status': 'Connected', 'n': {'k': False}}",
       "{'Name': 'sut', 'Status': 'Connected', 'n': {'k': False}}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_text(c.value), c.text);
    EXPECT_EQ(value_repr(c.value), c.repr);
  }
}

}  // namespace
}  // namespace agent::drive
