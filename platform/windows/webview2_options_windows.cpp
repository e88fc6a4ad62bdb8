/*
 * Supplies the options object WebView2 reads while its environment is being created.
 * make_environment_options wraps one scheme registration in an EnvironmentOptions and returns it
 * through the base interface; the registration list is reached by querying for
 * ICoreWebView2EnvironmentOptions4. Getters hand out memory from CoTaskMemAlloc and added
 * references, both of which the caller releases. Setters make copies or take references of their
 * own, so the caller's arguments need not outlive the call.
 */
#include <string>
#include <vector>

#include "platform/windows/webview2_options.h"

namespace morvik::platform::windows {

namespace {

// A copy of `text` that the caller frees with CoTaskMemFree.
HRESULT co_string(const std::wstring& text, LPWSTR* out) {
  if (!out) return E_POINTER;
  // One element more than the text, for the terminating NUL that the copy below includes.
  const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (!*out) return E_OUTOFMEMORY;
  std::copy(text.c_str(), text.c_str() + text.size() + 1, *out);
  return S_OK;
}

class SchemeRegistration final : public ComObject<ICoreWebView2CustomSchemeRegistration> {
 public:
  SchemeRegistration(std::wstring scheme, std::wstring origin)
      : ComObject(IID_ICoreWebView2CustomSchemeRegistration),
        scheme_(std::move(scheme)),
        origins_{std::move(origin)} {}

  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override {
    return co_string(scheme_, name);
  }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = secure_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL value) override {
    secure_ = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    if (!count || !origins) return E_POINTER;
    *count = 0;
    *origins = static_cast<LPWSTR*>(CoTaskMemAlloc(sizeof(LPWSTR) * origins_.size()));
    // CoTaskMemAlloc returns a valid pointer even for zero bytes, so null means that memory ran
    // out and not that the list is empty.
    if (!*origins) return E_OUTOFMEMORY;
    for (const std::wstring& origin : origins_) {
      // The count doubles as the index of the next slot and grows after a copy succeeds, so it
      // never includes a slot without a string.
      if (FAILED(co_string(origin, &(*origins)[*count]))) return E_OUTOFMEMORY;
      ++*count;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32 count, LPCWSTR* origins) override {
    if (count && !origins) return E_POINTER;
    // Each pointer becomes a std::wstring of its own. A null array passes the check above only
    // with a count of 0, which empties the list.
    origins_.assign(origins, origins + count);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = authority_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL value) override {
    authority_ = value;
    return S_OK;
  }

 private:
  std::wstring scheme_;
  std::vector<std::wstring> origins_;
  // Treated as secure, the scheme's pages count as a secure context, as https pages do.
  BOOL secure_ = TRUE;
  // A host part gives the pages an origin of their own; without one the origin would be opaque,
  // and the page would have no storage.
  BOOL authority_ = TRUE;
};

// Implements two COM interfaces in one object, each with its own IUnknown base, so the identity
// and reference counting are written out here. Both bases share the single counter refs_.
class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions,
                                 public ICoreWebView2EnvironmentOptions4 {
 public:
  EnvironmentOptions(std::wstring target_version,
                     std::vector<ComPtr<ICoreWebView2CustomSchemeRegistration>> schemes)
      : target_version_(std::move(target_version)), schemes_(std::move(schemes)) {}
  virtual ~EnvironmentOptions() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    // COM requires the same IUnknown pointer at every query, so it is always given through the
    // first base. A direct cast to IUnknown would be ambiguous with two bases.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions)) {
      *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
    } else if (IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions4)) {
      *out = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The decrement's own result is used, because refs_ may be changed by another thread and is
    // gone after the delete.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return co_string(arguments_, value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
    // Null clears the value; a std::wstring must not be assigned from a null pointer.
    arguments_ = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override {
    return co_string(language_, value);
  }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override {
    language_ = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return co_string(target_version_, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    target_version_ = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (!allow) return E_POINTER;
    *allow = FALSE;
    return S_OK;
  }
  // The setting stays off: the setter accepts a value without keeping it, and the getter reports
  // FALSE.
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
      UINT32* count, ICoreWebView2CustomSchemeRegistration*** registrations) override {
    if (!count || !registrations) return E_POINTER;
    *registrations = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*) * schemes_.size()));
    if (!*registrations) return E_OUTOFMEMORY;
    *count = static_cast<UINT32>(schemes_.size());
    // Every pointer in the array carries a reference for the caller, who releases each one and
    // then frees the array.
    for (size_t i = 0; i < schemes_.size(); ++i) {
      (*registrations)[i] = schemes_[i].get();
      (*registrations)[i]->AddRef();
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(
      UINT32 count, ICoreWebView2CustomSchemeRegistration** registrations) override {
    if (count && !registrations) return E_POINTER;
    schemes_.clear();
    for (UINT32 i = 0; i < count; ++i)
      schemes_.push_back(ComPtr<ICoreWebView2CustomSchemeRegistration>::share(registrations[i]));
    return S_OK;
  }

 private:
  // Starts at 1 for the creator's reference, which adopt takes over below. Starting at 0 would let
  // a temporary AddRef and Release pair delete the object.
  std::atomic<ULONG> refs_{1};
  std::wstring arguments_;
  std::wstring language_;
  std::wstring target_version_;
  std::vector<ComPtr<ICoreWebView2CustomSchemeRegistration>> schemes_;
};

}  // namespace

ComPtr<ICoreWebView2EnvironmentOptions> make_environment_options(
    const std::wstring& scheme, const std::wstring& app_origin,
    const std::wstring& target_version) {
  std::vector<ComPtr<ICoreWebView2CustomSchemeRegistration>> schemes;
  // adopt takes the new object's first reference without adding another, so the vector becomes its
  // sole owner.
  schemes.push_back(ComPtr<ICoreWebView2CustomSchemeRegistration>::adopt(
      new SchemeRegistration(scheme, app_origin)));
  return ComPtr<ICoreWebView2EnvironmentOptions>::adopt(
      new EnvironmentOptions(target_version, std::move(schemes)));
}

}  // namespace morvik::platform::windows
