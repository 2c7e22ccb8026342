/*
 * Keeps text in counted bodies that handles share, and frees a body when its last handle lets go.
 * Assign and Append give the handle a new body, so other handles on the old one keep their text.
 * Share only moves the count and the pointer. NarrowText fills in the body's narrow copy on first
 * request, and every handle on that body then gets the same pointer.
 */
#include "support/SharedString.h"

#include <new>
#include <string.h>

// The count of 1 belongs to the caller. Both texts start null, so Drop can free a body that was
// only partly filled.
SharedString::Body* SharedString::NewBody() {
  Body* body = new (std::nothrow) Body;
  if (!body) return nullptr;
  body->Wide = nullptr;
  body->Narrow = nullptr;
  body->Count = 1;
  return body;
}

SharedString::Body* SharedString::MakeBody(const char* text) {
  Body* body = NewBody();
  // Null text still yields a body: HasBody is then true and HasText false.
  if (!body || !text) return body;
  int n = lstrlenA(text) + 1;  // the terminator converts too
  wchar_t* buffer = new (std::nothrow) wchar_t[n];
  if (!buffer) return body;
  // Zeroed first, so that a failed conversion never leaves unread bytes behind.
  memset(buffer, 0, n * sizeof(wchar_t));
  UINT codePage = GetACP();
  // The strict flag makes invalid bytes fail the call, which leads to the lenient second try.
  if (MultiByteToWideChar(codePage, MB_PRECOMPOSED | MB_ERR_INVALID_CHARS, text, n, buffer, n) ==
      0) {
    // Bytes the code page rejects: keep the rest of the text and let the
    // system put its default character where they stood.
    memset(buffer, 0, n * sizeof(wchar_t));
    if (MultiByteToWideChar(codePage, MB_PRECOMPOSED, text, n, buffer, n) == 0)
      memset(buffer, 0, n * sizeof(wchar_t));
    buffer[n - 1] = 0;
  }
  body->Wide = SysAllocString(buffer);
  delete[] buffer;
  return body;
}

void SharedString::Drop(Body* body) {
  if (!body) return;
  // The handle that brings the count to 0 frees both texts and the body.
  if (InterlockedDecrement(&body->Count) != 0) return;
  if (body->Wide) SysFreeString(body->Wide);
  delete[] body->Narrow;
  delete body;
}

void SharedString::Release() {
  Body* old = Held;
  Held = nullptr;
  Drop(old);
}

// The old body goes before text is read, so text must not point into this handle's own narrow
// copy.
void SharedString::Assign(const char* text) {
  Release();
  Held = MakeBody(text);
}

void SharedString::Share(const SharedString& other) {
  if (&other == this) return;
  Body* taken = other.Held;
  // Counted up before the release: when both handles already share one body, its count goes from 2
  // to 3 and back to 2, and the body stays alive.
  if (taken) InterlockedIncrement(&taken->Count);
  Release();
  Held = taken;
}

uint32_t SharedString::Length() const {
  if (!Held || !Held->Wide) return 0;
  return SysStringLen(Held->Wide);
}

// Appending a handle to itself works, because the old body is released after both copies. Two
// handles without text give an empty text.
void SharedString::Append(const SharedString& other) {
  uint32_t l1 = Length();
  uint32_t l2 = other.Length();
  Body* body = NewBody();
  if (body) {
    // Room for l1 + l2 wide characters; the system adds the terminator.
    body->Wide = SysAllocStringByteLen(nullptr, (l1 + l2) * sizeof(wchar_t));
    if (body->Wide) {
      body->Wide[0] = 0;
      if (Held && Held->Wide) memcpy(body->Wide, Held->Wide, (l1 + 1) * sizeof(wchar_t));
      // For "ab" and "cd" this copy starts at index 2, over the first text's terminator, and index
      // 4 ends the result.
      if (other.Held && other.Held->Wide)
        memcpy(body->Wide + l1, other.Held->Wide, (l2 + 1) * sizeof(wchar_t));
      body->Wide[l1 + l2] = 0;
    }
  }
  Release();
  Held = body;
}

// The pointer belongs to the body and is valid until the last handle on it is released.
const char* SharedString::NarrowText() const {
  if (!Held) return nullptr;
  if (Held->Narrow) return Held->Narrow;
  if (!Held->Wide) return nullptr;
  uint32_t len = SysStringLen(Held->Wide);
  UINT codePage = GetACP();
  char* narrow = nullptr;
  if (len == 0) {
    narrow = new (std::nothrow) char[2];
    if (narrow) narrow[0] = narrow[1] = 0;
  } else {
    narrow = new (std::nothrow) char[len + 1];
    if (!narrow) return nullptr;
    // The length len + 1 includes the terminator, so the output is terminated too.
    int done = WideCharToMultiByte(codePage, WC_COMPOSITECHECK | WC_SEPCHARS, Held->Wide, len + 1,
                                   narrow, len + 1, nullptr, nullptr);
    if (done == 0) {
      // Double-byte text needs more bytes than characters: ask for the size.
      int needed = WideCharToMultiByte(codePage, WC_COMPOSITECHECK | WC_SEPCHARS, Held->Wide,
                                       len + 1, nullptr, 0, nullptr, nullptr);
      // Three double-byte characters need 7 bytes with the terminator, but the first buffer held
      // 4, so it is replaced by one of 8.
      delete[] narrow;
      narrow = needed > 0 ? new (std::nothrow) char[needed + 1] : nullptr;
      if (!narrow) return nullptr;
      memset(narrow, 0, needed + 1);
      WideCharToMultiByte(codePage, WC_COMPOSITECHECK | WC_SEPCHARS, Held->Wide, len + 1, narrow,
                          needed + 1, nullptr, nullptr);
      narrow[needed] = 0;
    }
  }
  Held->Narrow = narrow;
  return narrow;
}
