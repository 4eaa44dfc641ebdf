# Script mode: packs the page's built files (or the stand-in page when there are none) into a
# GResource C source. Rewrites OUT only when the packed bytes change, so nothing rebuilds needlessly.
#   cmake -DDIST=... -DSTAND_IN=... -DWORK=... -DOUT=... -P page_resources.cmake
if(EXISTS "${DIST}/index.html")
  set(src "${DIST}")
else()
  set(src "${STAND_IN}")
endif()
file(GLOB_RECURSE files RELATIVE "${src}" "${src}/*")
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/app/zarni/page\">\n")
foreach(f ${files})
  string(REPLACE "&" "&amp;" esc "${f}")
  string(APPEND xml "    <file alias=\"${esc}\">${src}/${esc}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/page.gresource.xml" "${xml}")
execute_process(
  COMMAND glib-compile-resources --target=${WORK}/page_resources.c --generate-source --c-name zarni_page
          --manual-register ${WORK}/page.gresource.xml
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed on ${src}")
endif()
file(COPY_FILE "${WORK}/page_resources.c" "${OUT}" ONLY_IF_DIFFERENT)
