#pragma once
// Narrow late-binding automation interface: objects answer property reads,
// property writes and method calls by member name. A real implementation
// sits on the platform's automation runtime; the stand-in under standin/
// models the one server the controller drives.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace mirro::platform {

enum class InvokeKind : std::uint16_t { Method = 1, PropertyGet = 2, PropertyPut = 4 };

// Reference-counted automation object. Callers never touch AddRef/Release
// directly; ObjectRef owns exactly one reference.
class AutomationObject;

class ObjectRef {
 public:
  ObjectRef() = default;
  // Adopts one reference that the caller already holds.
  static ObjectRef Adopt(AutomationObject* p) {
    ObjectRef r;
    r.p_ = p;
    return r;
  }
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  ObjectRef(ObjectRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ObjectRef& operator=(ObjectRef&& o) noexcept {
    if (this != &o) {
      Reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~ObjectRef() { Reset(); }
  inline void Reset();
  inline ObjectRef Clone() const;
  AutomationObject* operator->() const { return p_; }
  AutomationObject& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  AutomationObject* p_ = nullptr;
};

// Variant type numbers follow the automation convention the repository
// relies on (8 = string, 9 = object).
enum class VarType : std::uint16_t { Empty = 0, Int32 = 3, String = 8, Object = 9, Bool = 11 };

class Variant {
 public:
  Variant() = default;
  static Variant Int(std::int32_t v) {
    Variant x;
    x.type_ = VarType::Int32;
    x.int_ = v;
    return x;
  }
  static Variant Boolean(bool v) {
    Variant x;
    x.type_ = VarType::Bool;
    x.int_ = v ? -1 : 0;
    return x;
  }
  static Variant Str(std::string v) {
    Variant x;
    x.type_ = VarType::String;
    x.str_ = std::move(v);
    return x;
  }
  static Variant Obj(ObjectRef o) {
    Variant x;
    x.type_ = VarType::Object;
    x.obj_ = std::move(o);
    return x;
  }
  Variant(Variant&&) noexcept = default;
  Variant& operator=(Variant&&) noexcept = default;

  VarType type() const { return type_; }
  std::int64_t AsInt() const { return int_; }
  const std::string& AsString() const { return str_; }
  // Moves the object reference out; the variant no longer owns it.
  ObjectRef TakeObject() {
    type_ = VarType::Empty;
    return std::move(obj_);
  }

 private:
  VarType type_ = VarType::Empty;
  std::int64_t int_ = 0;
  std::string str_;
  ObjectRef obj_;
};

// A failed call: the runtime's code and message, plus the server's own
// description when the server raised an exception.
struct AutomationFailure {
  std::int32_t code = 0;
  std::string message;
  std::optional<std::string> description;

  std::string Text() const { return description ? message + " (" + *description + ")" : message; }
};

struct InvokeResult {
  Variant value;
  std::optional<AutomationFailure> failure;
  bool ok() const { return !failure; }
};

class AutomationObject {
 public:
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;
  // Dispatch interface of this object; an empty ref plus a failure when the
  // object offers none.
  virtual ObjectRef QueryDispatch(AutomationFailure* failure) = 0;
  virtual InvokeResult Invoke(std::string_view member, InvokeKind kind, std::span<const Variant> args) = 0;

 protected:
  virtual ~AutomationObject() = default;
};

void ObjectRef::Reset() {
  if (p_) std::exchange(p_, nullptr)->Release();
}
ObjectRef ObjectRef::Clone() const {
  if (p_) p_->AddRef();
  return Adopt(p_);
}

// Process-level entry points of the automation runtime.
class AutomationRuntime {
 public:
  virtual ~AutomationRuntime() = default;
  // 0 = initialised now, 1 = was already initialised, anything else failed.
  virtual std::int32_t InitializeThread() = 0;
  // The running instance registered under progId, or an empty ref.
  virtual ObjectRef GetActiveObject(std::string_view progId) = 0;
  // Starts an instance (a program that runs once per session hands out the
  // running one); an empty ref plus a failure when that is impossible.
  virtual ObjectRef CreateInstance(std::string_view progId, AutomationFailure* failure) = 0;
  virtual std::string MessageForCode(std::int32_t code) = 0;
};

}  // namespace mirro::platform
