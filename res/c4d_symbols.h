// String IDs of the module's string table (strings_en-US/c4d_strings.str).
enum {
  IDS_NIMBARA = 20000,  // the shader's display name

  _DUMMY_ELEMENT_
};
