#pragma once
// Reference-counted text: a wide system string plus a narrow copy in the ANSI
// code page, made on first request and kept. Copies share one body. A handle
// with no body has no text, which is not the same as an empty text.
#include <windows.h>
#include <oleauto.h>
#include <stdint.h>

class SharedString {
 public:
  SharedString() : Held(nullptr) {}  // no body: no text
  explicit SharedString(const char* text) : Held(MakeBody(text)) {}
  SharedString(const SharedString& other) : Held(nullptr) { Share(other); }
  SharedString& operator=(const SharedString& other) {
    Share(other);
    return *this;
  }
  ~SharedString() { Release(); }

  void Assign(const char* text);
  void Share(const SharedString& other);
  void Append(const SharedString& other);
  // The narrow zero-terminated text, or null when the body has no text (or a
  // conversion could not be allocated).
  const char* NarrowText() const;
  // Wide characters of the text; 0 with no body or no text.
  uint32_t Length() const;
  void Release();

  bool HasBody() const { return Held != nullptr; }
  bool HasText() const { return Held != nullptr && Held->Wide != nullptr; }
  const wchar_t* WideText() const { return Held ? Held->Wide : nullptr; }
  LONG ShareCount() const { return Held ? Held->Count : 0; }

 private:
  struct Body {
    BSTR Wide;
    char* Narrow;
    volatile LONG Count;
  };
  static Body* MakeBody(const char* text);
  static Body* NewBody();
  static void Drop(Body* body);
  Body* Held;
};
