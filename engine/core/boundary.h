// What every interface method does at the edge between the application and the engine:
// exceptions stop here and become status codes, and text crosses as UTF-16.
#pragma once

#include <new>
#include <stdexcept>
#include <string>

#include "engine/core/log.h"
#include "platform/com/com.h"

namespace engine {

// Text across an interface; anything that is not valid UTF comes through as U+FFFD.
std::string toUtf8(const char16_t* text);
std::u16string toUtf16(const std::string& text);
// Case-insensitive comparison of ASCII letters; other characters must match exactly.
bool equalsIgnoringCase(const std::string& a, const std::string& b);

// Runs `body` and turns anything it throws into a status, so no exception crosses an interface.
template <class Body>
com::HResult guarded(const char* operation, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    log.warn("%s: out of memory", operation);
    return com::E_OUTOFMEMORY;
  } catch (const std::exception& e) {
    log.warn("%s failed: %s", operation, e.what());
    return com::E_FAIL;
  } catch (...) {
    log.warn("%s failed", operation);
    return com::E_FAIL;
  }
}

// Answers QueryInterface from a list of interfaces of `self`; the first is also IUnknown.
template <class First, class... Rest, class Self>
com::HResult answerQuery(Self* self, const com::Guid& iid, void** out) {
  if (!out) return com::E_POINTER;
  *out = nullptr;
  if (iid == com::IID_IUnknown || iid == First::iid) {
    *out = static_cast<First*>(self);
  } else {
    ((iid == Rest::iid && !*out ? (*out = static_cast<Rest*>(self), true) : false), ...);
  }
  if (!*out) return com::E_NOINTERFACE;
  self->AddRef();
  return com::S_OK;
}

}  // namespace engine
