// An object that counts the references to it and deletes itself when the
// last goes. The count is atomic: another thread (an eviction) takes a
// reference for a moment while the object's own thread uses it.
//   Ref<Connection> c = Ref<Connection>::adopt(new Connection(...));
#pragma once
#include <atomic>
#include <cstdint>
#include <utility>

namespace mossgate::http {

class SharedCount {
 public:
  SharedCount() = default;
  SharedCount(const SharedCount&) = delete;
  SharedCount& operator=(const SharedCount&) = delete;

  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 protected:
  virtual ~SharedCount() = default;

 private:
  std::atomic<std::uint32_t> refs_{1};  // the creator's
};

// One reference, given back when the Ref goes.
template <typename T>
class Ref {
 public:
  Ref() = default;
  // Takes over the reference the caller holds (a new object's first).
  static Ref adopt(T* p) { return Ref(p); }
  // A further reference to p.
  static Ref share(T* p) {
    p->retain();
    return Ref(p);
  }
  Ref(const Ref& other) : p_(other.p_) {
    if (p_) p_->retain();
  }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() {
    if (p_) p_->release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(T* p) : p_(p) {}
  T* p_ = nullptr;
};

}  // namespace mossgate::http
