#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <utility>

namespace korr::qor::gst {

// How each kind of framework value is released and how a borrowed one is
// turned into one of our own. GObject-based types (every GstObject) are the
// default; the others say so below.
template <typename T>
struct RefTraits {
  static void release(T* p) { g_object_unref(p); }
  // ref_sink: a floating reference (a fresh element) becomes ours, a normal
  // one gains a reference.
  static T* retain(T* p) { return static_cast<T*>(g_object_ref_sink(p)); }
};

template <typename T>
struct MiniObjectRefTraits {
  static void release(T* p) { gst_mini_object_unref(GST_MINI_OBJECT_CAST(p)); }
  static T* retain(T* p) { return reinterpret_cast<T*>(gst_mini_object_ref(GST_MINI_OBJECT_CAST(p))); }
};
template <>
struct RefTraits<GstMessage> : MiniObjectRefTraits<GstMessage> {};
template <>
struct RefTraits<GstCaps> : MiniObjectRefTraits<GstCaps> {};
template <>
struct RefTraits<GstBuffer> : MiniObjectRefTraits<GstBuffer> {};
template <>
struct RefTraits<GstEvent> : MiniObjectRefTraits<GstEvent> {};
template <>
struct RefTraits<GstQuery> : MiniObjectRefTraits<GstQuery> {};
template <>
struct RefTraits<GstSample> : MiniObjectRefTraits<GstSample> {};

// Values without a reference count: retaining a borrowed one copies it.
template <>
struct RefTraits<GstStructure> {
  static void release(GstStructure* p) { gst_structure_free(p); }
  static GstStructure* retain(GstStructure* p) { return gst_structure_copy(p); }
};
template <>
struct RefTraits<GstIterator> {
  static void release(GstIterator* p) { gst_iterator_free(p); }
  static GstIterator* retain(GstIterator* p) { return gst_iterator_copy(p); }
};
template <>
struct RefTraits<GError> {
  static void release(GError* p) { g_error_free(p); }
  static GError* retain(GError* p) { return g_error_copy(p); }
};
template <>
struct RefTraits<gchar> {
  static void release(gchar* p) { g_free(p); }
  static gchar* retain(gchar* p) { return g_strdup(p); }
};
// Owned outright and never shared: adopt() only.
template <>
struct RefTraits<GOptionContext> {
  static void release(GOptionContext* p) { g_option_context_free(p); }
};

// One owned reference. It is made only by adopt() (the caller hands over a
// reference it owns) or retain() (the caller lends one), so every transfer
// reads at the call site.
template <typename T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : pointer(other.release()) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      T* old = std::exchange(pointer, other.release());
      if (old) RefTraits<T>::release(old);
    }
    return *this;
  }
  Ref& operator=(std::nullptr_t) {
    reset();
    return *this;
  }
  ~Ref() { reset(); }

  static Ref adopt(T* owned) {
    Ref ref;
    ref.pointer = owned;
    return ref;
  }
  static Ref retain(T* borrowed) {
    Ref ref;
    ref.pointer = borrowed ? RefTraits<T>::retain(borrowed) : nullptr;
    return ref;
  }

  T* get() const { return pointer; }
  T* operator->() const { return pointer; }
  explicit operator bool() const { return pointer != nullptr; }
  friend bool operator==(const Ref& ref, std::nullptr_t) { return ref.pointer == nullptr; }
  // Hands the reference over (to a call that takes it); the Ref is empty after.
  [[nodiscard]] T* release() { return std::exchange(pointer, nullptr); }
  void reset() {
    if (T* old = std::exchange(pointer, nullptr)) RefTraits<T>::release(old);
  }
  // For calls that return an owned value through an out-parameter
  // (GError**, gchar**): drops what was held and lends the slot.
  T** out() {
    reset();
    return &pointer;
  }

 private:
  T* pointer = nullptr;
};

template <typename T>
Ref<T> adopt(T* owned) {
  return Ref<T>::adopt(owned);
}
template <typename T>
Ref<T> retain(T* borrowed) {
  return Ref<T>::retain(borrowed);
}

using ElementRef = Ref<GstElement>;
using BinRef = Ref<GstBin>;
using PadRef = Ref<GstPad>;
using BusRef = Ref<GstBus>;
using ClockRef = Ref<GstClock>;
using MessageRef = Ref<GstMessage>;
using CapsRef = Ref<GstCaps>;
using BufferRef = Ref<GstBuffer>;
using SampleRef = Ref<GstSample>;
using StructureRef = Ref<GstStructure>;
using IteratorRef = Ref<GstIterator>;
using ErrorRef = Ref<GError>;
using CharsRef = Ref<gchar>;
using OptionContextRef = Ref<GOptionContext>;

}  // namespace korr::qor::gst
