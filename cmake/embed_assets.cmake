# The web client's build output, embedded into a program as a C++ table of paths and bytes.
#
# qm_embed_web_assets(WEB_DIR <dir> OUTPUT <file.cpp>): runs the client's type check and build
# from its installed node_modules (scripts/setup installs them) whenever its sources change, and
# writes OUTPUT, which defines qm::hub::web_assets().
#
# Run as a script (cmake -P) it does that work; WEB_DIR, DIST, OUTPUT and NODE are passed in.

set(QM_EMBED_ASSETS_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

# The files of one build in table order; hashed names are matched by pattern.
set(QM_WEB_ASSET_ORDER
  "^index\\.html$" "^sw\\.js$" "^manifest\\.webmanifest$" "^icon\\.svg$" "^icon-180\\.png$"
  "^icon-192\\.png$" "^icon-512\\.png$" "^icon-maskable-512\\.png$"
  "^assets/index-[A-Za-z0-9_-]+\\.js$" "^assets/index-[A-Za-z0-9_-]+\\.css$"
  "^assets/e2e-[A-Za-z0-9_-]+\\.js$" "^assets/Audit-[A-Za-z0-9_-]+\\.js$"
  "^assets/PanePanel-[A-Za-z0-9_-]+\\.js$" "^assets/PanePanel-[A-Za-z0-9_-]+\\.css$")

function(qm_embed_web_assets)
  cmake_parse_arguments(W "" "WEB_DIR;OUTPUT" "" ${ARGN})
  find_program(QM_NODE node)
  if(NOT QM_NODE)
    message(FATAL_ERROR "node is needed to build the web client; run scripts/setup")
  endif()
  file(GLOB_RECURSE web_sources CONFIGURE_DEPENDS ${W_WEB_DIR}/src/* ${W_WEB_DIR}/public/*)
  add_custom_command(
    OUTPUT ${W_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${W_WEB_DIR} -DDIST=${CMAKE_CURRENT_BINARY_DIR}/web-dist
            -DOUTPUT=${W_OUTPUT} -DNODE=${QM_NODE} -P ${QM_EMBED_ASSETS_SCRIPT}
    DEPENDS ${web_sources} ${W_WEB_DIR}/index.html ${W_WEB_DIR}/vite.config.ts ${W_WEB_DIR}/tsconfig.json
            ${W_WEB_DIR}/package-lock.json ${QM_EMBED_ASSETS_SCRIPT}
    COMMENT "Building the web client and embedding its files"
    VERBATIM)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT EXISTS ${WEB_DIR}/node_modules/vite/bin/vite.js OR NOT EXISTS ${WEB_DIR}/node_modules/typescript/bin/tsc)
    message(FATAL_ERROR "the web client's packages are not installed in ${WEB_DIR}/node_modules: run scripts/setup")
  endif()
  execute_process(COMMAND ${NODE} node_modules/typescript/bin/tsc --noEmit -p .
    WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the web client does not type-check")
  endif()
  execute_process(COMMAND ${NODE} node_modules/vite/bin/vite.js build --logLevel warn --outDir ${DIST}
    WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the web client's build failed")
  endif()

  file(GLOB_RECURSE built RELATIVE ${DIST} ${DIST}/*)
  list(LENGTH built count)
  list(LENGTH QM_WEB_ASSET_ORDER expected)
  if(NOT count EQUAL expected)
    message(FATAL_ERROR "the web client's build made ${count} files, not ${expected}: ${built}")
  endif()
  set(arrays "")
  set(rows "")
  set(index 0)
  foreach(pattern IN LISTS QM_WEB_ASSET_ORDER)
    set(match "")
    foreach(name IN LISTS built)
      if(name MATCHES "${pattern}")
        set(match ${name})
      endif()
    endforeach()
    if(match STREQUAL "")
      message(FATAL_ERROR "the web client's build has no file like ${pattern}: ${built}")
    endif()
    file(READ ${DIST}/${match} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
    string(APPEND arrays "const char kAsset${index}[] = \"${escaped}\";\n")
    string(APPEND rows "    {\"/${match}\", std::string_view(kAsset${index}, sizeof kAsset${index} - 1)},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  set(text "// Generated from the web client's build; do not edit.\n#include \"qm-hub/net/web_assets.hpp\"\n\nnamespace qm::hub {\nnamespace {\n${arrays}\nconst WebAsset kAssets[] = {\n${rows}};\n}  // namespace\n\nstd::span<const WebAsset> web_assets() { return kAssets; }\n\n}  // namespace qm::hub\n")
  file(WRITE ${OUTPUT}.tmp "${text}")
  file(RENAME ${OUTPUT}.tmp ${OUTPUT})
endif()
