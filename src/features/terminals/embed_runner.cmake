# Writes the remote runner's text into a C++ source as a raw string literal.
file(READ ${INPUT} text)
string(FIND "${text}" ")runner\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "the runner text contains the literal's delimiter")
endif()
file(WRITE ${OUTPUT} "// Generated from remote_runner.py; do not edit.\n#include \"features/terminals/remote_link.hpp\"\n\nnamespace pelorin::terminals {\n\nstd::string_view remote_runner_script() {\n  static constexpr std::string_view kText = R\"runner(${text})runner\";\n  return kText;\n}\n\n}  // namespace pelorin::terminals\n")
