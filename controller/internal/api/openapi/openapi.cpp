/*
 * Loads an OpenAPI document and holds requests against it. Load parses the JSON and checks its
 * references once; Resolve later follows local pointers without a check of its own, so it relies
 * on Load having run. RequestValidator splits the declared paths up front. Validate then goes from
 * route to method to required parameters to body, ending early with 404 or 405 but gathering later
 * problems into one 400. A JSON body passes a depth scan and a value count before ValidateSchema
 * walks schema and value together, and its decoded form stays in the request for later stages.
 */
#include "internal/api/openapi/openapi.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>

#include "internal/text/text.hpp"

namespace mirro::openapi {
namespace {

using nlohmann::json;

// Lower case, as the keys of a path item are. The list also tells operations from the item's other
// keys, such as "parameters".
const char* const kMethods[] = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};

// Each segment keeps its leading slash: "/a/b" gives "/a" and "/b", while "/a/" gives "/a" and
// "/", so a trailing slash makes a different path. An empty path gives no segments.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i + 1);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

// Index 1 is the brace because index 0 is the slash Segments leaves on. The size test asks for at
// least one character of name: "/{a}" has 4 and passes, "/{}" has 3 and does not.
bool IsTemplate(const std::string& segment) { return segment.size() > 3 && segment[1] == '{' && segment.back() == '}'; }

// Walks depth first and stops at the first bad reference. root stays the whole document through
// the recursion, since local pointers start there and not at node.
Error CheckRefs(const json& root, const json& node, const std::map<std::string, std::string>& documents) {
  if (node.is_object()) {
    if (auto it = node.find("$ref"); it != node.end() && it->is_string()) {
      const std::string ref = it->get<std::string>();
      const auto hash = ref.find('#');
      // Without a '#', hash is npos and the whole reference is taken as the file; "#/x" leaves the
      // file empty, which marks a local reference.
      const std::string file = ref.substr(0, hash);
      if (!file.empty()) {
        // Normalising lets "./other.json" find the key "other.json", so the keys of documents must
        // be in that cleaned form.
        const std::string cleaned = std::filesystem::path(file).lexically_normal().generic_string();
        if (!documents.count(cleaned)) return Errorf("path not found: %s", cleaned);
      } else {
        // Building the pointer throws when the text after '#' is malformed, for instance when it
        // does not start with '/'. The handler turns that into the same kind of error as a missing
        // target.
        try {
          if (!root.contains(json::json_pointer(ref.substr(1)))) return Errorf("bad data in %q", ref);
        } catch (const json::exception& e) {
          return Errorf("bad data in %q: %s", ref, e.what());
        }
      }
    }
    // The members beside a "$ref" are walked too, so a bad reference nested among them is still
    // reported.
    for (const auto& [k, v] : node.items())
      if (Error err = CheckRefs(root, v, documents)) return err;
  } else if (node.is_array()) {
    for (const auto& v : node)
      if (Error err = CheckRefs(root, v, documents)) return err;
  }
  return {};
}

// Reduces "Application/JSON; charset=utf-8" to "application/json", the form the lookups below
// compare with. A missing or blank header ends as an empty string.
std::string MediaType(const std::string& header) {
  std::string t = header.substr(0, header.find(';'));
  t.erase(0, t.find_first_not_of(" \t"));
  t.erase(t.find_last_not_of(" \t") + 1);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t;
}

const json* FindMedia(const json& content, const std::string& type) {
  if (auto it = content.find(type); it != content.end()) return &*it;
  const auto slash = type.find('/');
  if (slash != std::string::npos)
    if (auto it = content.find(type.substr(0, slash) + "/*"); it != content.end()) return &*it;
  if (auto it = content.find("*/*"); it != content.end()) return &*it;
  return nullptr;
}

// The "+json" suffix brings in types such as "application/problem+json". The type must already be
// lower case and without parameters, as MediaType leaves it.
bool IsJsonMedia(const std::string& type) {
  return type == "application/json" || (type.size() > 5 && type.compare(type.size() - 5, 5, "+json") == 0);
}

// found separates a missing name from an empty value: in "/x?a=1&b", "b" is found with an empty
// value and "c" is not found. The first pair of that name wins, and names are compared as they
// stand in the target.
std::string QueryValue(const std::string& target, const std::string& name, bool& found) {
  found = false;
  const auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string_view rest(target);
  rest.remove_prefix(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      found = true;
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

// A float such as 2.0 is a "number" here even though its value is whole; ValidateSchema asks
// IsIntegral for that case.
std::string TypeOf(const json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer() || v.is_number_unsigned()) return "integer";
  if (v.is_number()) return "number";
  return "null";
}

// Accepts 2.0 as an integer and refuses 1.5. Infinity equals its own floor, hence the separate
// finite test.
bool IsIntegral(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

// Outside text in a finding: the answer and the error log carry a short
// prefix of it, never the whole of a hostile token.
std::string Quoted(std::string_view outside) { return Quote(text::Abbreviate(outside)); }

// The parser's message quotes the token it stopped at ("last read: '...'",
// "number overflow parsing '...'"), which may be the better part of the body.
std::string ShortParseMessage(const std::string& message) {
  std::size_t from = std::string::npos;
  for (const std::string lead : {"last read: '", "parsing '"})
    if (const auto start = message.find(lead); start != std::string::npos) {
      // Points just past the opening quote, at the first character of the token.
      from = start + lead.size();
      break;
    }
  if (from == std::string::npos) return message;
  // The token ends at the quote before "; expected ...", else at the last one.
  auto end = message.rfind("'; expected ");
  // The last quote is searched from the end because the token may hold quotes itself. An end
  // before from is a quote outside the token, and then the message is left whole.
  if (end == std::string::npos || end < from) end = message.rfind('\'');
  if (end == std::string::npos || end < from) return message;
  // Only the token shrinks; the words before it and the closing quote with what follows are kept.
  return message.substr(0, from) + text::Abbreviate(std::string_view(message).substr(from, end - from)) +
         message.substr(end);
}

// Not derived from json::exception, so Validate can catch it apart from syntax errors and name the
// limit.
struct TooManyValues {};

// Decodes a body, giving up once it holds more than kMaxBodyValues values.
json DecodeBody(const std::string& body) {
  // Objects and arrays count once, at their start, and keys count as well: {"a":1} makes 3. With a
  // limit of 1024, an array of 1023 numbers passes and one of 1024 throws while the parse is still
  // running.
  int values = 0;
  const json::parser_callback_t count = [&values](int, json::parse_event_t event, json&) {
    if (event != json::parse_event_t::object_end && event != json::parse_event_t::array_end &&
        ++values > kMaxBodyValues)
      throw TooManyValues{};
    return true;
  };
  return json::parse(body, count);
}

// Counts code points by skipping continuation bytes, whose top bits are 10: "é" is C3 A9 and
// counts as 1. Schema lengths are in characters, so s.size() would refuse some strings too early.
std::size_t Utf8Length(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

// The result refers either to the argument or to a node of root_, so it must not outlive them. A
// reference that does not start with '#' is not followed and comes back as the object holding it.
const json& Document::Resolve(const json& value) const {
  const json* v = &value;
  // A chain longer than this is a loop.
  for (int hops = 0; hops < 32 && v->is_object(); ++hops) {
    auto it = v->find("$ref");
    if (it == v->end() || !it->is_string()) break;
    const std::string ref = it->get<std::string>();
    if (ref.empty() || ref[0] != '#') break;
    // at throws when the target does not exist; CheckRefs has ruled that out for the references
    // that were in the document when it was loaded.
    v = &root_.at(json::json_pointer(ref.substr(1)));
  }
  return *v;
}

std::pair<std::shared_ptr<Document>, Error> Load(std::string_view bytes,
                                                 const std::map<std::string, std::string>& documents) {
  auto doc = std::make_shared<Document>();
  try {
    doc->root_ = json::parse(bytes.begin(), bytes.end());
  } catch (const json::exception& e) {
    return {nullptr, Errorf("failed to unmarshal data: %s", e.what())};
  }
  // The order matters: contains must come before the index, because operator[] on a non-const
  // object would insert a missing "paths" as null.
  if (!doc->root_.is_object() || !doc->root_.contains("openapi") || !doc->root_.contains("paths") ||
      !doc->root_["paths"].is_object())
    return {nullptr, Error::New("value of openapi and paths must be a non-empty JSON object")};
  // The root is passed twice, as the base for pointers and as the node where the walk begins, so
  // parts outside "paths" are checked too.
  if (Error err = CheckRefs(doc->root_, doc->root_, documents)) return {nullptr, err};
  return {doc, {}};
}

std::vector<Operation> Operations(const Document& doc) {
  std::vector<Operation> out;
  for (const auto& [path, item] : doc.Root()["paths"].items()) {
    // A path item may itself be a "$ref", so the methods are looked up on its target.
    const json& resolved = doc.Resolve(item);
    for (const char* m : kMethods) {
      auto it = resolved.find(m);
      if (it == resolved.end()) continue;
      std::string upper = m;
      std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
      // An operation without an operationId is still listed, with an empty id.
      out.push_back({upper, path, it->value("operationId", "")});
    }
  }
  return out;
}

// Routes hold bare pointers into the document; the shared doc_ keeps them valid. The body reads
// doc_ because doc has been moved from by then.
RequestValidator::RequestValidator(std::shared_ptr<const Document> doc) : doc_(std::move(doc)) {
  for (const auto& [path, item] : doc_->Root()["paths"].items())
    routes_.push_back({Segments(path), &doc_->Resolve(item)});
}

std::optional<Finding> RequestValidator::Validate(http::Request& r) const {
  const auto segments = Segments(r.path);
  const json* item = nullptr;
  // The first match wins. The json object iterates its keys sorted, and '{' sorts after letters
  // and digits, so "/a/b" is tried before "/a/{id}".
  for (const auto& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    bool match = true;
    // A template needs at least one character after the slash, so "/a/" does not match "/a/{id}":
    // its second segment is only "/".
    for (size_t i = 0; i < segments.size() && match; ++i)
      match = route.segments[i] == segments[i] || (IsTemplate(route.segments[i]) && segments[i].size() > 1);
    if (match) {
      item = route.item;
      break;
    }
  }
  if (!item) return Finding{404, "no matching operation was found"};
  // Method names are case-sensitive tokens: "get" is no GET, but a method
  // the path does not declare, as PUT is.
  std::string method = r.method;
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string upper = method;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  auto opIt = item->find(method);
  // The kMethods test is needed beside the lookup: a method "PARAMETERS" would otherwise find the
  // item's "parameters" list and be treated as an operation.
  if (r.method != upper || opIt == item->end() ||
      std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods))
    return Finding{405, "method not allowed"};
  const json& op = *opIt;

  // From here on problems are collected rather than returned, so one answer names all that were
  // found.
  std::vector<std::string> findings;
  // Parameters of the path item, then of the operation.
  for (const json* list : {item->contains("parameters") ? &(*item)["parameters"] : nullptr,
                           op.contains("parameters") ? &op["parameters"] : nullptr}) {
    if (!list || !list->is_array()) continue;
    for (const auto& p : *list) {
      const json& param = doc_->Resolve(p);
      if (!param.value("required", false)) continue;
      const std::string name = param.value("name", "");
      const std::string in = param.value("in", "");
      // Stays true for places other than query and header. A path parameter needs no test, since
      // the matched route already proved its segment is not empty.
      bool present = true;
      // Only the found flag is used, and the search runs on target because path no longer has the
      // query.
      if (in == "query") QueryValue(r.target, name, present);
      else if (in == "header") present = r.header.Has(name);
      if (!present)
        findings.push_back(Sprintf("parameter %q in %s has an error: value is required but missing", name, in));
    }
  }

  if (auto bodyIt = op.find("requestBody"); bodyIt != op.end()) {
    const json& body = doc_->Resolve(*bodyIt);
    const bool required = body.value("required", false);
    if (r.body.empty()) {
      if (required) findings.push_back("request body has an error: value is required but missing");
    } else {
      const std::string type = MediaType(r.header.Get("Content-Type"));
      const json* media = body.contains("content") ? FindMedia(body["content"], type) : nullptr;
      if (!media) {
        findings.push_back(Sprintf("request body has an error: header Content-Type has unexpected value: %s",
                                   Quoted(r.header.Get("Content-Type"))));
      } else if (IsJsonMedia(type)) {
        json value;
        bool decoded = false;
        // Measured on the raw text, so a body nested too deeply is refused before any value is
        // built.
        if (NestingDepth(r.body) > kMaxBodyDepth) {
          findings.push_back(Sprintf("request body has an error: failed to decode request body: nesting deeper than %d",
                                     kMaxBodyDepth));
        } else {
          try {
            value = DecodeBody(r.body);
            decoded = true;
          } catch (const TooManyValues&) {
            findings.push_back(Sprintf("request body has an error: failed to decode request body: more than %d values",
                                       kMaxBodyValues));
          } catch (const json::exception& e) {
            findings.push_back("request body has an error: failed to decode request body: " +
                               ShortParseMessage(e.what()));
          }
        }
        if (decoded && media->contains("schema")) {
          std::vector<std::string> schemaFindings;
          // Uses its own list so that each finding can get the request body prefix before it joins
          // the others.
          ValidateSchema(*doc_, (*media)["schema"], value, "", schemaFindings);
          for (const auto& f : schemaFindings)
            findings.push_back("request body has an error: doesn't match schema: " + f);
        }
        // Must follow the schema check, because the move empties value. A body that decoded but
        // broke the schema is handed on as well.
        if (decoded) r.bodyJSON = std::make_shared<const json>(std::move(value));
      } else {
        // Reached when the document declares the media type but it is not JSON; no other decoder
        // exists here.
        findings.push_back("request body has an error: unsupported content type " + Quoted(type));
      }
    }
  }

  if (findings.empty()) return std::nullopt;
  std::string report = findings[0];
  for (size_t i = 1; i < findings.size(); ++i) report += " | " + findings[i];
  return Finding{400, report};
}

// Adds to findings and goes on, so siblings are still checked after a failure. Each recursive call
// goes one level down in value, so the depth of value bounds the recursion even where a schema
// refers to itself.
void ValidateSchema(const Document& doc, const json& schemaIn, const json& value, const std::string& pointer,
                    std::vector<std::string>& findings) {
  const json& schema = doc.Resolve(schemaIn);
  if (!schema.is_object()) return;
  const std::string at = "Error at " + Quoted(pointer.empty() ? "/" : pointer) + ": ";
  // Null is settled before the type check, which would otherwise report it as a wrong type. A
  // schema without "type" accepts null, and no other keyword is applied to it.
  if (value.is_null()) {
    if (!schema.value("nullable", false) && schema.contains("type")) findings.push_back(at + "Value is not nullable");
    return;
  }
  if (auto t = schema.find("type"); t != schema.end() && t->is_string()) {
    const std::string want = t->get<std::string>();
    const std::string have = TypeOf(value);
    const bool ok = want == have || (want == "number" && (have == "integer" || have == "number")) ||
                    (want == "integer" && IsIntegral(value));
    if (!ok) {
      findings.push_back(at + "value must be " +
                         (want == "object" || want == "array" || want == "integer" ? "an " : "a ") + want);
      // The remaining keywords make no sense for a value of the wrong type: "1" for an integer
      // gives one finding, not several.
      return;
    }
  }
  // Compares by json equality, under which the numbers 1 and 1.0 are equal.
  if (auto e = schema.find("enum");
      e != schema.end() && e->is_array() && std::find(e->begin(), e->end(), value) == e->end())
    findings.push_back(at + "value is not one of the allowed values");
  if (value.is_number()) {
    // Both bounds are inclusive: with a minimum of 1, the value 1 passes and 0 is reported.
    const double d = value.get<double>();
    if (auto m = schema.find("minimum"); m != schema.end() && m->is_number() && d < m->get<double>())
      findings.push_back(at + "number must be at least " + m->dump());
    if (auto m = schema.find("maximum"); m != schema.end() && m->is_number() && d > m->get<double>())
      findings.push_back(at + "number must be at most " + m->dump());
  }
  if (value.is_string()) {
    const std::size_t n = Utf8Length(value.get_ref<const std::string&>());
    // The unsigned test skips a negative bound, which would turn into a huge size in the
    // conversion.
    if (auto m = schema.find("minLength"); m != schema.end() && m->is_number_unsigned() && n < m->get<std::size_t>())
      findings.push_back(at + "minimum string length is " + m->dump());
    if (auto m = schema.find("maxLength"); m != schema.end() && m->is_number_unsigned() && n > m->get<std::size_t>())
      findings.push_back(at + "maximum string length is " + m->dump());
  }
  if (value.is_object()) {
    if (auto req = schema.find("required"); req != schema.end() && req->is_array())
      for (const auto& name : *req)
        if (name.is_string() && !value.contains(name.get<std::string>()))
          findings.push_back(at + "property " + Quoted(name.get<std::string>()) + " is missing");
    // Presence is tested first because operator[] on a const object requires the key to exist.
    const json* props = schema.contains("properties") ? &schema["properties"] : nullptr;
    const json* extra = schema.contains("additionalProperties") ? &schema["additionalProperties"] : nullptr;
    for (const auto& [key, v] : value.items()) {
      const std::string child = pointer + "/" + key;
      // Declared properties come first, so additionalProperties applies only to undeclared keys.
      // When it is absent or true, such keys pass without a check.
      if (props && props->contains(key)) {
        ValidateSchema(doc, (*props)[key], v, child, findings);
      } else if (extra && extra->is_boolean() && !extra->get<bool>()) {
        // Reported at the object that holds the key, not at the key: {"n":1,"x":1} gives "/" and
        // names "x".
        findings.push_back(at + "property " + Quoted(key) + " is unsupported");
      } else if (extra && extra->is_object()) {
        ValidateSchema(doc, *extra, v, child, findings);
      }
    }
  }
  if (value.is_array())
    if (auto items = schema.find("items"); items != schema.end())
      for (size_t i = 0; i < value.size(); ++i)
        ValidateSchema(doc, *items, value[i], pointer + "/" + std::to_string(i), findings);
}

// In {"a":"[[[{","b":[[1]]} the brackets inside the string are skipped and the result is 3. A
// scalar gives 0. This only counts; whether the text is valid JSON is left to the parser.
int NestingDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') deepest = std::max(deepest, ++depth);
    else if (c == '}' || c == ']') --depth;
  }
  return deepest;
}

}  // namespace mirro::openapi
