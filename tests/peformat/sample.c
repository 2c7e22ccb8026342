/* A DLL and an object file made by clang and lld-link, 32- and 64-bit, for
   the PE field-name test: the object has relocations, section symbols with
   auxiliary records and a name long enough for the string table; the DLL
   has an export and a debug directory with a CodeView record. */
static int counter;

__declspec(dllexport) int SampleAccumulatesCounter(int x) {
  counter += x;
  return counter;
}
