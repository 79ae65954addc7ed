// The JSON forms of the web API's records: key order, types, optional keys,
// escaping, and the readers of the request bodies.
#include "QorAppRecords.h"

#include <gtest/gtest.h>

TEST(QorAppRecords, ReplyTextsKeepTheirKeyOrder) {
  // The texts differ from field to field, so two values written under each other's keys would show
  // in the comparison.
  QorAppPipelineStatus status;
  status.pipelineId = "id";
  status.pipelineStatus = "Running";
  status.pipelineParameters = "--a";
  status.pipelineCreationTimestamp = "c";
  status.pipelineStartTimestamp = "s";
  status.pipelineStopTimestamp = "t";
  status.pipelineRunningtime = "00:00:01.00";
  status.pipelineErrorCode = -1;
  status.pipelineErrorString = "e";
  status.pipelineAudioEnabled = true;
  // The largest 32-bit unsigned value: a writer that went through a signed 32-bit type would give
  // -1 here.
  status.streamOutputBitrateKbps = 4294967295;
  status.streamUrl = "u";
  status.streamStatus = "ss";
  // Only the id is set. The expected text shows that the remaining keys are still written, as "",
  // 0 or false, and not left out.
  QorAppPipelineStatus idle;
  idle.pipelineId = "b";

  // Initialisers follow the order of the struct's members, which is not the order of the keys. In
  // the full device row "U" is the fifth initialiser but comes out last as "uid", while "3",
  // "640", "480" and "true" become idx, width, height and hdr. The window rows give width and
  // height before application and label, and the JSON has them after.
  const std::vector<std::pair<std::string, std::string>> rows{
      {toJsonText(QorAppInfoApp{"Corvant", "v1"}), R"({"name":"Corvant","version":"v1"})"},
      {toJsonText(QorAppPipelineMetrics{"p", {"x", "y"}}), R"({"pipelineId":"p","statistics":["x","y"]})"},
      {toJsonText(QorAppPipelineMetrics{"p", {}}), R"({"pipelineId":"p","statistics":[]})"},
      {toJsonText(status),
       R"({"pipelineId":"id","pipelineStatus":"Running","pipelineErrorCode":-1,"pipelineErrorString":"e",)"
       R"("pipelineParameters":"--a","pipelineCreationTimestamp":"c","pipelineStartTimestamp":"s",)"
       R"("pipelineStopTimestamp":"t","pipelineRunningtime":"00:00:01.00","pipelineAudioEnabled":true,)"
       R"("streamUrl":"u","streamOutputBitrateKbps":4294967295,"streamStatus":"ss"})"},
      {toJsonText(std::vector{idle}),
       R"([{"pipelineId":"b","pipelineStatus":"","pipelineErrorCode":0,"pipelineErrorString":"",)"
       R"("pipelineParameters":"","pipelineCreationTimestamp":"","pipelineStartTimestamp":"",)"
       R"("pipelineStopTimestamp":"","pipelineRunningtime":"","pipelineAudioEnabled":false,)"
       R"("streamUrl":"","streamOutputBitrateKbps":0,"streamStatus":""}])"},
      {toJsonText(std::vector<QorAppSourceDevice>{{"n", "audio", "m", "i", {}, {}, {}, {}, {}}}),
       R"([{"name":"n","type":"audio","module":"m","id":"i"}])"},
      {toJsonText(std::vector<QorAppSourceDevice>{{"n", "video", "m", "i", "U", "3", "640", "480", "true"}}),
       R"([{"name":"n","type":"video","module":"m","id":"i","idx":"3","width":"640","height":"480","hdr":"true","uid":"U"}])"},
      // An empty optional text is present.
      {toJsonText(std::vector<QorAppSourceDevice>{{"n", "video", "m", "i", {}, {}, {}, "", {}}}),
       R"([{"name":"n","type":"video","module":"m","id":"i","height":""}])"},
      {toJsonText(std::vector<QorAppSourceNdi>{{"A (B)", "1.2.3.4:5"}}),
       R"j([{"name":"A (B)","address":"1.2.3.4:5"}])j"},
      {toJsonText(std::vector<QorAppSourceWindow>{{"-12", 4294967295u, 0, "x.exe", "q\"b\\"}}),
       R"([{"id":"-12","application":"x.exe","label":"q\"b\\","width":4294967295,"height":0}])"},
      {toJsonText(std::vector<QorAppSourceWindow>{}), "[]"},
      {toJsonText(std::vector<QorAppSourceDevice>{}), "[]"},
      {toJsonText(std::vector<QorAppSourceNdi>{}), "[]"},
      {toJsonText(std::vector<QorAppPipelineStatus>{}), "[]"},
      // Non-ASCII text as it is; control characters escaped.
      {toJsonText(QorAppInfoApp{"Caf\xc3\xa9", "a\tb\x01/"}),
       "{\"name\":\"Caf\xc3\xa9\",\"version\":\"a\\tb\\u0001/\"}"},
  };
  for (const auto& [written, expected] : rows) EXPECT_EQ(written, expected);
}

TEST(QorAppRecords, WritersRefuseTextThatIsNotUtf8) {
  // The byte 0xFF occurs nowhere in UTF-8, so the text is refused when it is written out and not
  // when the record is filled.
  EXPECT_THROW(toJsonText(QorAppInfoApp{"\xff", "v"}), nlohmann::json::type_error);
  // 0xC3 opens a two-byte sequence that the end of the string cuts off; one such label makes the
  // writer refuse the whole list.
  EXPECT_THROW(toJsonText(std::vector<QorAppSourceWindow>{{"1", 1, 1, "a", "\xc3"}}), nlohmann::json::type_error);
}

TEST(QorAppRecords, ReadersTakeBothKeysOrNothing) {
  struct Row {
    std::string body;
    int code;
    std::string message;  // exact, or the start of the library's text
    std::string id, params;
  };
  // Rows with code 400 expect "old" in both members, even where one key was good:
  // {"pipelineId":"a"} must not leave "a" behind. The row of 100000 nested arrays ends in the same
  // type error as "[1]", so the depth of a body must not exhaust the stack.
  const std::vector<Row> rows{
      {R"({"pipelineId":"cam 1","pipelineParams":"--video-source-type=test  rtmp://h/a"})", 200, "Sucessfully Parsed!",
       "cam 1", "--video-source-type=test  rtmp://h/a"},
      {R"({"pipelineId":"","pipelineParams":""})", 200, "Sucessfully Parsed!", "", ""},
      {R"({"pipelineId":"a","pipelineParams":"b","pipelineId":"c"})", 200, "Sucessfully Parsed!", "c", "b"},
      {" \n{\"pipelineParams\":\"p\",\"pipelineId\":\"i\"}\t", 200, "Sucessfully Parsed!", "i", "p"},
      {R"({"pipelineId":"a"})", 400, "[json.exception.out_of_range.403] key 'pipelineParams' not found", "old", "old"},
      {R"({"pipelineId":5,"pipelineParams":"b"})", 400,
       "[json.exception.type_error.302] type must be string, but is number", "old", "old"},
      {R"({"pipelineId":null,"pipelineParams":"b"})", 400,
       "[json.exception.type_error.302] type must be string, but is null", "old", "old"},
      {"[1]", 400, "[json.exception.type_error.304] cannot use at() with array", "old", "old"},
      {"\"text\"", 400, "[json.exception.type_error.304] cannot use at() with string", "old", "old"},
      {"", 400, "[json.exception.parse_error.101] parse error at line 1, column 1", "old", "old"},
      {R"({"pipelineId":"a","pipelineParams":"b"} {})", 400, "[json.exception.parse_error.101]", "old", "old"},
      {R"({"pipelineId":"a", /* no */ "pipelineParams":"b"})", 400, "[json.exception.parse_error.101]", "old", "old"},
      {std::string(100000, '[') + std::string(100000, ']'), 400,
       "[json.exception.type_error.304] cannot use at() with array", "old", "old"},
  };
  for (const auto& row : rows) {
    // Cut to 80 characters, because the nested row is 200000 characters long and would flood the
    // failure output.
    SCOPED_TRACE(row.body.substr(0, 80));
    // Filled beforehand, so that a reader which stores the first key before it has checked the
    // second is caught.
    QorAppPipelineConfig config{"old", "old"};
    const Error result = parsePipelineConfig(row.body, config);
    EXPECT_EQ(result.code, row.code);
    // Compares only as many characters as the row gives. A row may thus stop at
    // "[json.exception.parse_error.101]" and leave the position and the parser's wording open.
    EXPECT_EQ(result.message.substr(0, row.message.size()), row.message);
    EXPECT_EQ(config.pipelineId, row.id);
    EXPECT_EQ(config.pipelineParams, row.params);
  }

  QorAppPipelineId id{"old"};
  // This reader looks at pipelineId alone: the number under pipelineParams does not disturb it.
  EXPECT_EQ(parsePipelineId(R"({"pipelineId":"x","pipelineParams":5})", id).code, 200);
  EXPECT_EQ(id.pipelineId, "x");
  // The same record is used again, so the "x" of the successful read must survive the failed one.
  const Error missing = parsePipelineId(R"({"id":"y"})", id);
  EXPECT_EQ(missing.code, 400);
  EXPECT_EQ(missing.message, "[json.exception.out_of_range.403] key 'pipelineId' not found");
  EXPECT_EQ(id.pipelineId, "x");
}
