#include <gtest/gtest.h>

#include "service/manager.h"

namespace dv::service {
namespace {

using core::Json;

TEST(CanonicalJSON, SortedKeysEscapesAndNumbers) {
  struct Case {
    std::string_view json, want;
  };
  const Case cases[] = {
      {R"({"b":1,"a":[true,null,"x"]})", R"({"a":[true,null,"x"],"b":1})"},
      {R"({"cmd":"a<b && c>d"})", R"({"cmd":"a\u003cb \u0026\u0026 c\u003ed"})"},
      {R"(["q\"b\\s\n\t\u0001\u2028é"])", "[\"q\\\"b\\\\s\\n\\t\\u0001\\u2028\xC3\xA9\"]"},
      {"[1, 1.0, 1.5, -0.25, 100]", "[1,1,1.5,-0.25,100]"},
      {"[1e21, 1e20, 0.000001, 0.0000001, 1.5e-8]", "[1e+21,100000000000000000000,0.000001,1e-7,1.5e-8]"},
      {"[12345678901234567890]", "[12345678901234567000]"},
      {R"({"Z":1,"a":2,"_":3})", R"({"Z":1,"_":3,"a":2})"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalJSON(Json::parse(c.json)), c.want) << c.json;
}

TEST(ToolSignature, SameCallSameSignature) {
  const auto a = Json::parse(R"({"tool_name":"Bash","tool_input":{"command":"ls","timeout":5},"other":1})");
  const auto b = Json::parse(R"({"tool_input":{"timeout":5.0,"command":"ls"},"tool_name":"Bash"})");
  // Key order, extra fields and 5 against 5.0 leave the signature unchanged.
  EXPECT_EQ(ToolSignature(a), ToolSignature(b));
  EXPECT_EQ(ToolSignature(a).size(), 64u);
  // SHA-256 of the text ["Bash",{"command":"ls","timeout":5}]
  EXPECT_EQ(ToolSignature(a), "dffa3159ba4e6cafb156174394b80a5db4fd40b7dc43b0bdd7408e3243e84c1b");
  EXPECT_NE(ToolSignature(a), ToolSignature(Json::parse(R"({"tool_name":"Bash","tool_input":{"command":"pwd"}})")));
  // A null tool_input still counts as present.
  EXPECT_EQ(ToolSignature(Json::parse(R"({"tool_name":"Read","tool_input":null})")).size(), 64u);
}

TEST(ToolSignature, EmptyWithoutNameOrInput) {
  // A missing tool_input, a missing, empty or non-string tool_name, or a payload that is not an
  // object each gives an empty signature.
  for (std::string_view json : {R"({})",
                                R"({"tool_name":"Bash"})",
                                R"({"tool_input":{}})",
                                R"({"tool_name":"","tool_input":{}})",
                                R"({"tool_name":5,"tool_input":{}})",
                                R"([1])",
                                "null"}) {
    EXPECT_EQ(ToolSignature(Json::parse(json)), "") << json;
  }
}

}  // namespace
}  // namespace dv::service
