# nimbrel_embed_web_assets(<web folder> <output .cpp>)
# Builds the web interface (npm run build, into <web folder>/dist) whenever one
# of its sources changed, then generates the embedded asset table from dist.
# The generator lists dist when it runs, so the table always matches the
# build. Without npm or the web packages (scripts/setup installs them) the
# configuration fails: a program without its interface is not built.
function(nimbrel_embed_web_assets web output)
  # Debian's interpreter has the brotli module (python3-brotli); another
  # interpreter first on PATH may not.
  find_program(NIMBREL_EMBED_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT NIMBREL_EMBED_PYTHON)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set(NIMBREL_EMBED_PYTHON ${Python3_EXECUTABLE})
  endif()
  set(_script ${PROJECT_SOURCE_DIR}/tools/embed_assets.py)
  set(_dist ${web}/dist)

  find_program(NIMBREL_NPM npm)
  # The fuzz build links no program, so it needs no interface.
  if(NOT NIMBREL_FUZZ AND (NOT NIMBREL_NPM OR NOT EXISTS ${web}/node_modules))
    message(FATAL_ERROR "The web interface cannot be built: npm or ${web}/node_modules is missing (run scripts/setup)")
  endif()
  set(_stamp ${CMAKE_CURRENT_BINARY_DIR}/web-dist.stamp)
  file(GLOB_RECURSE _web_sources CONFIGURE_DEPENDS ${web}/src/* ${web}/public/*)
  list(FILTER _web_sources EXCLUDE REGEX "\\.test\\.tsx?$")
  add_custom_command(
    OUTPUT ${_stamp}
    COMMAND ${NIMBREL_NPM} run --silent build
    COMMAND ${CMAKE_COMMAND} -E touch ${_stamp}
    WORKING_DIRECTORY ${web}
    DEPENDS ${_web_sources} ${web}/index.html ${web}/package-lock.json ${web}/vite.config.ts ${web}/tsconfig.json
    COMMENT "Building the web interface"
    VERBATIM)

  add_custom_command(
    OUTPUT ${output}
    COMMAND ${NIMBREL_EMBED_PYTHON} ${_script} ${_dist} ${output}
    DEPENDS ${_script} ${_stamp}
    COMMENT "Embedding the web interface"
    VERBATIM)
endfunction()
