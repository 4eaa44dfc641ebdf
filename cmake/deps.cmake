# Every outside library the project links, found once here so that targets only name them.

# zarni_soname(VAR LIBRARY): the soname of a found library file, for opening it with dlopen.
function(zarni_soname out library)
  get_filename_component(real ${library} REALPATH)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${real} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  string(REGEX MATCH "SONAME +([^\n ]+)" found "${dump}")
  if(NOT rc EQUAL 0 OR NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "no soname in ${real}")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(SQLITE REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBGIT2 REQUIRED IMPORTED_TARGET libgit2)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
# Oniguruma is opened on first need with its symbols kept local (zq/base/shared_library.h), never
# linked: it exports POSIX regcomp and regexec under glibc's names with other flag values, and a
# linked copy is loaded before libc, so every library in the process would bind to it.
find_library(ONIG_LIBRARY onig REQUIRED)
zarni_soname(ONIG_SONAME ${ONIG_LIBRARY})
add_library(zarni::onig-headers INTERFACE IMPORTED)
set_target_properties(zarni::onig-headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${ONIG_INCLUDE_DIRS}"
  INTERFACE_COMPILE_OPTIONS "${ONIG_CFLAGS_OTHER}")
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# libcurl, with the dozen libraries it brings (TLS, LDAP, SSH, HTTP/3), is opened on the first
# request (zq/base/shared_library.h), like the engines below.
find_library(CURL_LIBRARY curl REQUIRED)
zarni_soname(CURL_SONAME ${CURL_LIBRARY})
add_library(zarni::curl-headers INTERFACE IMPORTED)
set_target_properties(zarni::curl-headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${CURL_INCLUDE_DIRS}"
  INTERFACE_COMPILE_OPTIONS "${CURL_CFLAGS_OTHER}")
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(KEYBINDER REQUIRED IMPORTED_TARGET keybinder-3.0)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse-simple libpulse)
find_library(PULSE_LIBRARY pulse REQUIRED)
zarni_soname(PULSE_SONAME ${PULSE_LIBRARY})
add_library(zarni::pulse-headers INTERFACE IMPORTED)
set_target_properties(zarni::pulse-headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${PULSE_INCLUDE_DIRS}"
  INTERFACE_COMPILE_OPTIONS "${PULSE_CFLAGS_OTHER}")
pkg_check_modules(AV REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil)
# The engines that only some commands use are opened with dlopen on first need (zq/base/
# shared_library.h), so the programs compile against their headers without linking them; their
# tests and benchmarks may still link them.
add_library(zarni::ffmpeg-headers INTERFACE IMPORTED)
set_target_properties(zarni::ffmpeg-headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${AV_INCLUDE_DIRS}"
  INTERFACE_COMPILE_OPTIONS "${AV_CFLAGS_OTHER}")
pkg_check_modules(POPPLER REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(PDFTEXT REQUIRED IMPORTED_TARGET harfbuzz fontconfig)
# The library alone: libqpdf's pkg-config flags would set an older language standard.
find_library(QPDF_LIBRARY qpdf REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(MD4C REQUIRED IMPORTED_TARGET md4c)
pkg_check_modules(CMARKGFM IMPORTED_TARGET libcmark-gfm)
pkg_check_modules(TESSERACT REQUIRED IMPORTED_TARGET tesseract lept)
find_library(TESSERACT_LIBRARY tesseract REQUIRED)
find_library(LEPTONICA_LIBRARY NAMES leptonica lept REQUIRED)
zarni_soname(TESSERACT_SONAME ${TESSERACT_LIBRARY})
zarni_soname(LEPTONICA_SONAME ${LEPTONICA_LIBRARY})
add_library(zarni::tesseract-headers INTERFACE IMPORTED)
set_target_properties(zarni::tesseract-headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${TESSERACT_INCLUDE_DIRS}"
  INTERFACE_COMPILE_OPTIONS "${TESSERACT_CFLAGS_OTHER}")
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)

# ONNX Runtime is opened on first need: its C++ interface is compiled with manual set-up of the
# API table (zq/ml/runtime.h), so nothing links the library.
find_path(ONNXRUNTIME_INCLUDE_DIR onnxruntime_cxx_api.h PATH_SUFFIXES onnxruntime REQUIRED)
find_library(ONNXRUNTIME_LIBRARY onnxruntime REQUIRED)
zarni_soname(ONNXRUNTIME_SONAME ${ONNXRUNTIME_LIBRARY})
add_library(onnxruntime::onnxruntime INTERFACE IMPORTED)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${ONNXRUNTIME_INCLUDE_DIR} INTERFACE_COMPILE_DEFINITIONS ORT_API_MANUAL_INIT)

find_path(LEXBOR_INCLUDE_DIR lexbor/html/parser.h REQUIRED)
find_library(LEXBOR_LIBRARY lexbor REQUIRED)
add_library(lexbor::lexbor UNKNOWN IMPORTED)
set_target_properties(lexbor::lexbor PROPERTIES
  IMPORTED_LOCATION ${LEXBOR_LIBRARY} INTERFACE_INCLUDE_DIRECTORIES ${LEXBOR_INCLUDE_DIR})

find_library(WHISPER_LIBRARY whisper REQUIRED)
find_path(WHISPER_INCLUDE_DIR whisper.h REQUIRED)
add_library(whisper::whisper UNKNOWN IMPORTED)
set_target_properties(whisper::whisper PROPERTIES
  IMPORTED_LOCATION ${WHISPER_LIBRARY} INTERFACE_INCLUDE_DIRECTORIES ${WHISPER_INCLUDE_DIR})
zarni_soname(WHISPER_SONAME ${WHISPER_LIBRARY})
add_library(whisper::headers INTERFACE IMPORTED)
set_target_properties(whisper::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${WHISPER_INCLUDE_DIR})

find_library(MP3LAME_LIBRARY mp3lame REQUIRED)
find_path(HTTPLIB_INCLUDE_DIR httplib.h)
# cpp-httplib is a compiled library in Debian: loopback servers in tests link it.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
