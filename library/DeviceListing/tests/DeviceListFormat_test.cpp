// The printable device list, text for text, in both forms.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "InputDevice.h"

namespace {

using korr::qor::formatSourceDeviceList;
using korr::qor::InputDevice;

// Builds a record with the fields that are printed for every device. The optional ones stay unset,
// so a case sets just those it wants to see. factoryName is filled in although the printed form
// leaves it out, so the exact comparison would show it if it slipped into the output.
InputDevice device(std::string name, std::string type, std::string id) {
  InputDevice d;
  d.name = std::move(name);
  d.type = std::move(type);
  d.module = "default";
  d.id = std::move(id);
  d.factoryName = "ksvideosrc";
  return d;
}

// The line end after the opening bracket and the one before the closing bracket are both fixed
// parts, which is why an empty list prints an empty line between them.
const char* kBegin = "source-devices-list-begin\n[\n";
const char* kEnd = "\n]\nsource-devices-list-end\n";

struct Case {
  const char* what;
  std::vector<InputDevice> devices;
  std::string json;   // between the begin and end lines
  // An empty text here means that the plain form is expected to equal the JSON one; the test makes
  // that choice, so a case spells out both only where escaping changes something.
  std::string plain;  // the same unless escaping differs
};

std::vector<Case> cases() {
  InputDevice monitor = device("Generic Monitor", "monitor", "0");
  monitor.idx = 0;
  monitor.width = 2560;
  monitor.height = 1440;
  monitor.hdr = false;
  InputDevice everything = device("Cam", "video", "x");
  everything.uid = "0x1430000";
  everything.idx = 0;
  // A negative width checks that the number is printed with its sign, inside the quotes like the
  // other values.
  everything.width = -20;
  everything.height = 7;
  everything.hdr = true;
  InputDevice sizeOnly = device("Side Monitor", "monitor", "1");
  sizeOnly.idx = 0;
  sizeOnly.width = 1280;
  sizeOnly.height = 1024;
  return {
      {"no device: an empty line between the brackets", {}, "", ""},
      {"one camera",
       {device("USB Camera", "video", "abc")},
       R"({"name": "USB Camera", "type": "video", "module": "default", "id": "abc"})",
       ""},
      {"two devices: comma and line end between them",
       {device("Mic", "audio", "{0.0.1}"), device("Cam", "video", "c")},
       "{\"name\": \"Mic\", \"type\": \"audio\", \"module\": \"default\", \"id\": \"{0.0.1}\"},\n"
       "{\"name\": \"Cam\", \"type\": \"video\", \"module\": \"default\", \"id\": \"c\"}",
       ""},
      {"monitor: idx before id, sizes and hdr after, every value quoted",
       {monitor},
       R"({"name": "Generic Monitor", "type": "monitor", "module": "default", "idx": "0", "id": "0", )"
       R"("width": "2560", "height": "1440", "hdr": "false"})",
       ""},
      {"every optional field in its place",
       {everything},
       R"({"name": "Cam", "type": "video", "module": "default", "idx": "0", "id": "x", "uid": "0x1430000", )"
       R"("width": "-20", "height": "7", "hdr": "true"})",
       ""},
      {"monitor with sizes only",
       {sizeOnly},
       R"({"name": "Side Monitor", "type": "monitor", "module": "default", "idx": "0", "id": "1", )"
       R"("width": "1280", "height": "1024"})",
       ""},
      {"backslash, slash and quote",
       {device("A \"B\" C/D", "video", R"(\\\?\\usb\#vid/x)")},
       R"({"name": "A \"B\" C\/D", "type": "video", "module": "default", "id": "\\\\\\?\\\\usb\\#vid\/x"})",
       R"({"name": "A "B" C/D", "type": "video", "module": "default", "id": "\\\?\\usb\#vid/x"})"},
      {"control characters and UTF-8",
       {device("Caf\xc3\xa9\t\x01\n\b\f\r", "audio", "\x1f")},
       "{\"name\": \"Caf\xc3\xa9\\t\\u0001\\n\\b\\f\\r\", \"type\": \"audio\", \"module\": \"default\", "
       "\"id\": \"\\u001f\"}",
       "{\"name\": \"Caf\xc3\xa9\t\x01\n\b\f\r\", \"type\": \"audio\", \"module\": \"default\", \"id\": \"\x1f\"}"},
      {"uid escaped as a text",
       [] {
         // uid is no parameter of the helper, so the record is built in a lambda. The value is
         // three characters long, a, backslash and b; the JSON form doubles the backslash and the
         // plain form keeps the single one.
         InputDevice d = device("Cam", "video", "x");
         d.uid = "a\\b";
         return std::vector<InputDevice>{d};
       }(),
       R"({"name": "Cam", "type": "video", "module": "default", "id": "x", "uid": "a\\b"})",
       R"({"name": "Cam", "type": "video", "module": "default", "id": "x", "uid": "a\b"})"},
  };
}

// Compares both forms with the exact expected text, then parses the JSON text to show that the
// escapes lead back to the original values. In the backslash case the id holds six backslashes,
// which become twelve in the JSON form, while each slash gets one backslash in front.
TEST(SourceDeviceList, ExactTexts) {
  for (const auto& c : cases()) {
    // Names the case in a failure message, as all cases share the same assertions.
    SCOPED_TRACE(c.what);
    const std::string json = kBegin + c.json + kEnd;
    const std::string plain = kBegin + (c.plain.empty() ? c.json : c.plain) + kEnd;
    EXPECT_EQ(formatSourceDeviceList(c.devices, false), json);
    EXPECT_EQ(formatSourceDeviceList(c.devices, true), plain);

    // Between its two marker lines the JSON form is a JSON array that gives
    // the texts back as they were.
    const std::string inner = json.substr(std::string("source-devices-list-begin\n").size(),
                                          json.size() - std::string("source-devices-list-begin\n").size() -
                                              std::string("source-devices-list-end\n").size());
    // Declared outside the macro so that the parsed value can be used after the check that parsing
    // does not throw.
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(inner)) << inner;
    // Must stop the test on a mismatch, because the loop below indexes the parsed array by the
    // device count.
    ASSERT_EQ(parsed.size(), c.devices.size());
    for (size_t i = 0; i < c.devices.size(); ++i) {
      EXPECT_EQ(parsed[i]["name"], c.devices[i].name);
      EXPECT_EQ(parsed[i]["id"], c.devices[i].id);
      // A device without a uid has no such key in the output, so it is looked up only where it was
      // set.
      if (c.devices[i].uid) {
        EXPECT_EQ(parsed[i]["uid"], *c.devices[i].uid);
      }
    }
  }
}

// Bytes that are no UTF-8 become U+FFFD in the JSON form, which a strict
// reader then takes whole; the plain form keeps every byte.
TEST(SourceDeviceList, TextsThatAreNoUtf8AreReplacedInTheJsonFormOnly) {
  // Three kinds of place for a bad byte: 0xff in the middle of the name, 0xfe right before a slash
  // that still has to be escaped, and at the end of the uid a lead byte 0xc3 whose continuation is
  // missing.
  InputDevice d = device("Bad \xff Cam", "video", "id\xfe/1");
  d.uid = "u\xc3";
  // U+FFFD in its three UTF-8 bytes; one of them is expected for each bad byte.
  const std::string fffd = "\xef\xbf\xbd";
  const std::string json = formatSourceDeviceList({d}, false);
  EXPECT_EQ(json, std::string(kBegin) + "{\"name\": \"Bad " + fffd +
                      " Cam\", \"type\": \"video\", \"module\": \"default\", " + "\"id\": \"id" + fffd +
                      "\\/1\", \"uid\": \"u" + fffd + "\"}" + kEnd);
  const std::string inner = json.substr(std::string("source-devices-list-begin\n").size(),
                                        json.size() - std::string("source-devices-list-begin\n").size() -
                                            std::string("source-devices-list-end\n").size());
  // The parser rejects invalid UTF-8, so a successful parse shows that no bad byte got through to
  // the JSON form.
  nlohmann::json parsed;
  ASSERT_NO_THROW(parsed = nlohmann::json::parse(inner)) << inner;
  EXPECT_EQ(parsed[0]["name"], "Bad " + fffd + " Cam");

  // In the plain form the same three bytes come out unchanged, and the slash in the id has no
  // backslash.
  EXPECT_EQ(formatSourceDeviceList({d}, true),
            std::string(kBegin) + "{\"name\": \"Bad \xff Cam\", \"type\": \"video\", \"module\": \"default\", " +
                "\"id\": \"id\xfe/1\", \"uid\": \"u\xc3\"}" + kEnd);
}

}  // namespace
