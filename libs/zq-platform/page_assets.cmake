# The page's built files embedded into the platform library. The packing runs on every build
# (it is quick) and after the page's own build target when the project has one.
set(ZQ_PAGE_DIST ${CMAKE_BINARY_DIR}/page-dist)
set(ZQ_PAGE_C ${CMAKE_CURRENT_BINARY_DIR}/page_resources.c)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
add_custom_target(zq-page-resources
  COMMAND ${CMAKE_COMMAND} -DDIST=${ZQ_PAGE_DIST} -DSTAND_IN=${CMAKE_CURRENT_SOURCE_DIR}/page
          -DWORK=${CMAKE_CURRENT_BINARY_DIR}/page-res -DOUT=${ZQ_PAGE_C}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/page_resources.cmake
  BYPRODUCTS ${ZQ_PAGE_C}
  COMMENT "Packing the page's files"
  VERBATIM)
add_library(zq-page-assets STATIC ${ZQ_PAGE_C})
add_dependencies(zq-page-assets zq-page-resources)
target_link_libraries(zq-page-assets PRIVATE PkgConfig::GIO)
target_link_libraries(zq-platform PUBLIC zq-page-assets)

# The page target is defined later in the project; look for it once everything is known.
function(zq_page_resources_after_page)
  if(TARGET zarni-page)
    add_dependencies(zq-page-resources zarni-page)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zq_page_resources_after_page)
