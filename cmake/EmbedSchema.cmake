# Writes OUTPUT, a C++ source that holds the text of INPUT (home/data/schema.sql): the schema is
# written once, in that file, and the programs carry it as it was at build time.
#   cmake -DINPUT=schema.sql -DOUTPUT=SchemaText.cpp -P EmbedSchema.cmake
file(READ "${INPUT}" text)
set(delimiter "vesk_schema")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the text )${delimiter}\" and cannot be embedded")
endif()
file(WRITE "${OUTPUT}.new"
"// Made by cmake/EmbedSchema.cmake from home/data/schema.sql; edit that file instead.\n"
"#include \"storage/Schema.hpp\"\n"
"\n"
"namespace vesk {\n"
"std::string_view SQLiteSchema() {\n"
"    static constexpr const char* text = R\"${delimiter}(${text})${delimiter}\";\n"
"    return text;\n"
"}\n"
"}  // namespace vesk\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
