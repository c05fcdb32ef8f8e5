# Keeps the embedding API small and self-contained. Run by ctest (public_headers) as
#   cmake -DVESK_ROOT=<source tree> -DCXX=<compiler> -DWORK=<scratch dir> -P CheckPublicHeaders.cmake
# and fails when:
#   - the headers in include/vesk/ are not exactly those the README lists between the markers
#     "<!-- public headers -->" and "<!-- /public headers -->" (a new public header is a
#     decision to write down, not a side effect);
#   - a public header includes anything from src/ (an installed package has no src/);
#   - a header does not compile alone, under the warnings a careful host turns on;
#   - a host compiling with C++20 is not told first that the headers need C++23.

foreach(var VESK_ROOT CXX WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "CheckPublicHeaders.cmake needs -D${var}=...")
  endif()
endforeach()

set(failures "")

# The README's list.
file(READ "${VESK_ROOT}/README.md" readme)
string(FIND "${readme}" "<!-- public headers -->" start)
string(FIND "${readme}" "<!-- /public headers -->" stop)
if(start EQUAL -1 OR stop EQUAL -1 OR stop LESS start)
  message(FATAL_ERROR "README.md has no list of public headers between <!-- public headers --> and <!-- /public headers -->")
endif()
string(SUBSTRING "${readme}" ${start} ${stop}-${start} listed_text)
string(REGEX MATCHALL "`vesk/[a-z_]+\\.h`" listed "${listed_text}")
list(TRANSFORM listed REPLACE "`" "")
list(SORT listed)

file(GLOB present RELATIVE "${VESK_ROOT}/include" "${VESK_ROOT}/include/vesk/*")
list(SORT present)
if(NOT listed STREQUAL present)
  string(APPEND failures "include/vesk/ holds [${present}] but the README lists [${listed}]\n")
endif()

set(warnings -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wold-style-cast -Wshadow -Werror)
file(MAKE_DIRECTORY "${WORK}")
foreach(header IN LISTS present)
  file(STRINGS "${VESK_ROOT}/include/${header}" includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*" "\\1" included "${line}")
    if(EXISTS "${VESK_ROOT}/src/${included}" OR included MATCHES "^(src|common|frontend|compiler|interpreter)/")
      string(APPEND failures "${header} includes ${included}, which is private to the core (src/)\n")
    elseif(included MATCHES "^vesk/" AND NOT included IN_LIST present)
      string(APPEND failures "${header} includes ${included}, which is not a public header\n")
    endif()
  endforeach()

  # Alone, with only include/ on the path: a header that needs src/ or another header's
  # includes fails here.
  string(MAKE_C_IDENTIFIER "${header}" stem)
  file(WRITE "${WORK}/${stem}.cpp" "#include <${header}>\n")
  execute_process(
    COMMAND "${CXX}" -std=c++23 -fsyntax-only ${warnings} "-I${VESK_ROOT}/include" "${WORK}/${stem}.cpp"
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    string(APPEND failures "${header} does not compile alone with ${warnings}:\n${out}\n")
  endif()

  execute_process(
    COMMAND "${CXX}" -std=c++20 -fsyntax-only "-I${VESK_ROOT}/include" "${WORK}/${stem}.cpp"
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX MATCH "error:[^\n]*" first_error "${out}")
  if(result EQUAL 0 OR NOT first_error MATCHES "need C\\+\\+23")
    string(APPEND failures "${header} under -std=c++20 does not fail first with the C++23 #error:\n${out}\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
list(LENGTH present count)
message(STATUS "${count} public headers: listed in the README, self-contained, warning-free")
