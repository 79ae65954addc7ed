// The embedded API document, and the schema checks the validator makes.

#include "internal/api/openapi/openapi.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/api/mirro/api.hpp"

namespace {

using namespace mirro;
using nlohmann::json;

TEST(ApiDocument, EmbeddedCopyIsTheRepositoryFileAndMatchesTheRoutes) {
  // Binary mode keeps line ends as they are, since the comparison below is byte for byte.
  std::ifstream in(MIRRO_API_DOCUMENT, std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  const auto& [bytes, err] = api::decodeSpecCached();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(bytes, file.str());
  // Compares addresses, not contents: both calls must return the same cached object.
  EXPECT_EQ(&api::decodeSpecCached(), &api::decodeSpecCached()) << "decoded once";

  auto [doc, loadErr] = api::GetSwagger();
  ASSERT_FALSE(loadErr) << loadErr.Text();
  EXPECT_EQ(doc->Root()["openapi"], "3.0.0");
  EXPECT_EQ(doc->Root()["info"]["version"], "1.0.0");
  // Sets leave order out of the comparison, so document and route table may list operations
  // differently but must agree on method, path and id.
  std::set<std::tuple<std::string, std::string, std::string>> declared, routed;
  for (const auto& op : openapi::Operations(*doc)) declared.insert({op.method, op.path, op.id});
  for (const auto& r : api::Routes()) routed.insert({r.method, r.path, r.operationID});
  EXPECT_EQ(declared, routed);
  // Two empty sets would also be equal; the count rules that out and has to change whenever an
  // operation is added or removed.
  EXPECT_EQ(routed.size(), 6u);
}

// No documents are passed, so the external file is unknown, and the error shows its path after
// "./" was normalised away. The dangling reference sits under components with empty paths, which
// shows that the whole document is walked.
TEST(ApiDocument, ReferencesMustResolve) {
  const std::string external =
      R"({"openapi":"3.0.0","paths":{"/a":{"get":{"responses":{"200":{"$ref":"./other.json#/x"}}}}}})";
  EXPECT_EQ(openapi::Load(external).second.Text(), "path not found: other.json");
  const std::string dangling = R"({"openapi":"3.0.0","paths":{},"components":{"schemas":{"A":{"$ref":"#/nowhere"}}}})";
  EXPECT_TRUE(openapi::Load(dangling).second);
  EXPECT_TRUE(openapi::Load("{").second);
}

TEST(ApiDocument, SchemaChecks) {
  auto [doc, err] = openapi::Load(R"({"openapi":"3.0.0","paths":{},"components":{"schemas":{
    "View":{"type":"object","required":["n"],"additionalProperties":false,
            "properties":{"n":{"type":"integer","minimum":1},"tags":{"type":"array","items":{"type":"string"}}}}}}})");
  ASSERT_FALSE(err);
  // Reaching the schema through a "$ref" puts Resolve under test as well.
  const json schema = {{"$ref", "#/components/schemas/View"}};
  struct Row {
    const char* value;
    std::vector<std::string> findings;
  };
  const std::vector<Row> rows = {
      {R"({"n":1})", {}},
      {R"({"n":2.0})", {}},
      {R"({"n":0})", {"Error at \"/n\": number must be at least 1"}},
      {R"({"n":1.5})", {"Error at \"/n\": value must be an integer"}},
      {R"({})", {"Error at \"/\": property \"n\" is missing"}},
      {R"({"n":1,"x":1})", {"Error at \"/\": property \"x\" is unsupported"}},
      {R"({"n":1,"tags":["a",2]})", {"Error at \"/tags/1\": value must be a string"}},
      {R"({"n":"1","x":null})",
       {"Error at \"/n\": value must be an integer", "Error at \"/\": property \"x\" is unsupported"}},
      {R"(null)", {"Error at \"/\": Value is not nullable"}},
  };
  // Findings are compared in order. Keys iterate sorted, so in the row with two findings "n" is
  // reported before "x".
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    std::vector<std::string> findings;
    openapi::ValidateSchema(*doc, schema, json::parse(row.value), "", findings);
    EXPECT_EQ(findings, row.findings);
  }
  EXPECT_EQ(openapi::NestingDepth(R"({"a":"[[[{","b":[[1]]})"), 3);
}

}  // namespace
