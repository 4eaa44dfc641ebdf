# The sanitizers' settings for every test of the ASan build: ctest reads this file before it
# starts any test, and the tests and the programs they run inherit its environment. Leaks found
# inside other libraries are suppressed by library name (lsan.supp); ours are never suppressed.
set(zarni_lsan "suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp:print_suppressions=0")
if(DEFINED ENV{LSAN_OPTIONS} AND NOT "$ENV{LSAN_OPTIONS}" STREQUAL "")
  set(zarni_lsan "$ENV{LSAN_OPTIONS}:${zarni_lsan}")
endif()
set(ENV{LSAN_OPTIONS} "${zarni_lsan}")
