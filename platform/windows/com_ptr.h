#pragma once
// The little of COM that the page host needs, without WRL: an owning pointer to an interface, and
// one-method callback objects (the WebView2 completion and event handlers) made from a function.
// Windows platform files only.

#include <objbase.h>

#include <atomic>
#include <functional>
#include <utility>

namespace morvik::platform::windows {

// Holds one reference to a COM object and releases it when dropped.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes over a reference the caller already holds.
  static ComPtr adopt(T* raw) {
    ComPtr p;
    p.ptr_ = raw;
    return p;
  }
  // Adds a reference of its own.
  static ComPtr share(T* raw) {
    if (raw) raw->AddRef();
    return adopt(raw);
  }
  ComPtr(const ComPtr& other) : ptr_(other.ptr_) {
    if (ptr_) ptr_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~ComPtr() {
    if (ptr_) ptr_->Release();
  }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  // For a call that hands out a new reference: drops the held one first.
  T** put() {
    *this = nullptr;
    return &ptr_;
  }
  // The interface `iid` of the same object, or null when it has none.
  template <typename U>
  ComPtr<U> as(const IID& iid) const {
    ComPtr<U> other;
    if (ptr_) ptr_->QueryInterface(iid, reinterpret_cast<void**>(other.put()));
    return other;
  }

 private:
  T* ptr_ = nullptr;
};

// A COM object of one interface `I` (itself derived from IUnknown) known by `iid`; the derived
// class implements I's methods.
template <typename I>
class ComObject : public I {
 public:
  explicit ComObject(const IID& iid) : iid_(iid) {}
  virtual ~ComObject() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<I*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  const IID& iid_;
  std::atomic<ULONG> refs_{1};
};

template <typename I, typename... Args>
class Callback final : public ComObject<I> {
 public:
  Callback(const IID& iid, std::function<HRESULT(Args...)> body)
      : ComObject<I>(iid), body_(std::move(body)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return body_(args...);
    } catch (...) {
      return E_UNEXPECTED;  // an exception never crosses into the web view's code
    }
  }

 private:
  std::function<HRESULT(Args...)> body_;
};

template <typename I, typename F, typename... Args>
ComPtr<I> make_callback_of(const IID& iid, F&& body, HRESULT (STDMETHODCALLTYPE I::*)(Args...)) {
  return ComPtr<I>::adopt(new Callback<I, Args...>(iid, std::function<HRESULT(Args...)>(body)));
}

// A handler object of interface `I` (one method, Invoke) that runs `body`.
template <typename I, typename F>
ComPtr<I> make_callback(const IID& iid, F&& body) {
  return make_callback_of<I>(iid, std::forward<F>(body), &I::Invoke);
}

}  // namespace morvik::platform::windows
