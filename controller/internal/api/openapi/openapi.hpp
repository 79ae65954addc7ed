#pragma once
// The part of OpenAPI 3.0 the controller needs: loading a document with its
// internal references checked, finding the operation of a request, and
// checking a request against it (parameters, media type, required body and
// the body's schema: type, nullable, enum, bounds, lengths, required,
// properties, additionalProperties, items and $ref).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/server/http.hpp"
#include "internal/errors/error.hpp"

namespace mirro::openapi {

// Deepest nesting of a request body that is decoded at all; the document's
// bodies are flat, and a bound keeps hostile nesting off the stack.
inline constexpr int kMaxBodyDepth = 64;
// Most values (keys, objects, arrays, scalars) a decoded body may hold. The
// document's one body is an object of one text; the bound keeps the decoded
// form of a body near its own size (a body of a million empty objects would
// take 28 times its bytes).
inline constexpr int kMaxBodyValues = 1024;

class Document {
 public:
  const nlohmann::json& Root() const { return root_; }
  nlohmann::json& Root() { return root_; }
  // Follows "$ref" chains inside the document; the value itself otherwise.
  const nlohmann::json& Resolve(const nlohmann::json& value) const;

 private:
  friend std::pair<std::shared_ptr<Document>, Error> Load(std::string_view, const std::map<std::string, std::string>&);
  nlohmann::json root_;
};

// Parses the document and checks every reference. External references are
// served only from documents (keyed by their cleaned path); anything else
// fails as "path not found: <path>".
std::pair<std::shared_ptr<Document>, Error> Load(std::string_view bytes,
                                                 const std::map<std::string, std::string>& documents = {});

struct Operation {
  std::string method;  // upper case
  std::string path;    // the template as declared
  std::string id;      // operationId
};
// Every operation the document declares, in document order.
std::vector<Operation> Operations(const Document& doc);

struct Finding {
  int status;
  std::string message;
};

class RequestValidator {
 public:
  explicit RequestValidator(std::shared_ptr<const Document> doc);
  // Nothing when the request matches the document. A JSON body it decodes
  // is handed on in r.bodyJSON, so that nothing later parses it again.
  // Outside text quoted in a finding is cut to a short prefix.
  std::optional<Finding> Validate(http::Request& r) const;

 private:
  struct Route {
    std::vector<std::string> segments;
    const nlohmann::json* item;
  };
  std::shared_ptr<const Document> doc_;
  std::vector<Route> routes_;
};

// Checks value against schema; each finding is one line.
void ValidateSchema(const Document& doc, const nlohmann::json& schema, const nlohmann::json& value,
                    const std::string& pointer, std::vector<std::string>& findings);

// Nesting depth of JSON text, counting only brackets outside strings.
int NestingDepth(std::string_view text);

}  // namespace mirro::openapi
