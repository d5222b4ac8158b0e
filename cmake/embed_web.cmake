# Compiles every file under web/ into the library mirvel_web as the table of
# mirvel::resources (sorted by path, with its content type). The glob is
# re-checked at every build, so added or removed files are picked up. The page
# script's sources in web/app/ are joined into "/app.js"; the joined text is
# also written to web/app.js in the build directory for the Node unit tests.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

file(GLOB_RECURSE _web_all CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/web ${CMAKE_SOURCE_DIR}/web/*)
set(MIRVEL_WEB_FILES)
foreach(_rel ${_web_all})
  # Same rule as the generator: no hidden files, nothing under node_modules.
  if(_rel MATCHES "(^|/)\\." OR _rel MATCHES "(^|/)node_modules/")
    continue()
  endif()
  list(APPEND MIRVEL_WEB_FILES ${CMAKE_SOURCE_DIR}/web/${_rel})
endforeach()

# The list itself is a dependency, so removing a file also regenerates.
set(_web_list_file ${CMAKE_BINARY_DIR}/generated/web_files.txt)
string(REPLACE ";" "\n" _web_list "${MIRVEL_WEB_FILES}")
set(_web_list_old "")
if(EXISTS ${_web_list_file})
  file(READ ${_web_list_file} _web_list_old)
endif()
if(NOT _web_list STREQUAL _web_list_old)
  file(WRITE ${_web_list_file} "${_web_list}")
endif()

set(MIRVEL_WEB_CPP ${CMAKE_BINARY_DIR}/generated/web_resources.cpp)
set(MIRVEL_APP_JS ${CMAKE_BINARY_DIR}/web/app.js)
add_custom_command(
  OUTPUT ${MIRVEL_WEB_CPP} ${MIRVEL_APP_JS}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/embed_web.py ${CMAKE_SOURCE_DIR}/web ${MIRVEL_WEB_CPP}
          ${MIRVEL_APP_JS}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/embed_web.py ${_web_list_file} ${MIRVEL_WEB_FILES}
  COMMENT "Embedding web/ into the executable"
  VERBATIM)

add_library(mirvel_web STATIC ${MIRVEL_WEB_CPP})
target_include_directories(mirvel_web PRIVATE ${CMAKE_SOURCE_DIR}/src)
