#pragma once
// The type of an MSVC C++ exception, read from its exception record.
#include <windows.h>

// The code the MSVC runtime raises for a C++ throw.
const DWORD CppExceptionCode = 0xE06D7363;

// For an E06D7363 record of the x86 form (three parameters, a known magic
// number), the thrown type's name into name (size bytes): from the ThrowInfo
// the first catchable type and its type descriptor's decorated name, every
// read a safe one. A plain class, struct, union or enum name is shown
// undecorated ("std::runtime_error"); any other name as stored (".H",
// ".?AV?$basic_string@..."). False, with name empty, when the record is of
// another kind or any part of the chain cannot be read or makes no sense.
bool CppExceptionTypeName(const EXCEPTION_RECORD* record, char* name, unsigned size);
