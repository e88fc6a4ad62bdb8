# morvik_windows_program(TARGET)
#   Makes TARGET the Windows GUI program: no console (-mwindows), the resources of
#   platform/windows/morvik.rc.in (the icon, written from the program's built-in image by
#   cmake/write_icon.cpp compiled for the build machine, the manifest and the version from
#   APP_VERSION), and the distributable
#   build/windows/dist/morvik-<version>-windows-x86_64.zip holding the program and
#   WebView2Loader.dll.
function(morvik_windows_program target)
  find_program(MORVIK_HOST_CXX NAMES g++ c++ REQUIRED)
  set(_icon_tool "${PROJECT_BINARY_DIR}/host/write_icon")
  set(_icon "${PROJECT_BINARY_DIR}/resources/morvik.ico")
  set(_icon_sources "${PROJECT_SOURCE_DIR}/cmake/write_icon.cpp"
                    "${PROJECT_SOURCE_DIR}/app/shell/lib/app_icon.cpp"
                    "${PROJECT_SOURCE_DIR}/platform/ico_file.cpp")
  add_custom_command(OUTPUT "${_icon}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/host"
            "${PROJECT_BINARY_DIR}/resources"
    COMMAND "${MORVIK_HOST_CXX}" -std=c++23 -O1 -I "${PROJECT_SOURCE_DIR}" ${_icon_sources}
            -o "${_icon_tool}"
    COMMAND "${_icon_tool}" "${_icon}"
    DEPENDS ${_icon_sources} "${PROJECT_SOURCE_DIR}/app/shell/lib/app_context.h"
            "${PROJECT_SOURCE_DIR}/platform/ico_file.h"
    COMMENT "Writing the program's icon" VERBATIM)
  file(STRINGS "${PROJECT_SOURCE_DIR}/app/shell/lib/app_context.h" _version_line
       REGEX "APP_VERSION = \"")
  string(REGEX MATCH "\"([0-9A-Za-z.+-]+)\"" _match "${_version_line}")
  set(_version "${CMAKE_MATCH_1}")
  # The version resource's numbers: major, minor, patch and 0.
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)" _numbers "${_version}")
  if(NOT _numbers)
    message(FATAL_ERROR "APP_VERSION ${_version} does not start with major.minor.patch")
  endif()
  set(MORVIK_VERSION_TEXT "${_version}")
  set(MORVIK_VERSION_COMMAS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
  set(MORVIK_ICON_FILE "${_icon}")
  set(MORVIK_MANIFEST_FILE "${PROJECT_SOURCE_DIR}/platform/windows/morvik.exe.manifest")
  set(_rc "${PROJECT_BINARY_DIR}/resources/morvik.rc")
  configure_file("${PROJECT_SOURCE_DIR}/platform/windows/morvik.rc.in" "${_rc}" @ONLY)
  set_source_files_properties("${_rc}" PROPERTIES
    OBJECT_DEPENDS "${_icon};${MORVIK_MANIFEST_FILE}")
  target_sources(${target} PRIVATE "${_rc}")
  target_link_options(${target} PRIVATE -mwindows)

  set(_zip "${PROJECT_BINARY_DIR}/dist/morvik-${_version}-windows-x86_64.zip")
  set(_stage "${PROJECT_BINARY_DIR}/dist/stage")
  add_custom_command(OUTPUT "${_zip}"
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${_stage}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${_stage}"
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:${target}>" "${MORVIK_WEBVIEW2_LOADER}"
            "${_stage}"
    COMMAND ${CMAKE_COMMAND} -E chdir "${_stage}" ${CMAKE_COMMAND} -E tar cf "${_zip}"
            --format=zip morvik.exe WebView2Loader.dll
    DEPENDS ${target} "${MORVIK_WEBVIEW2_LOADER}"
    COMMENT "Packing ${_zip}" VERBATIM)
  add_custom_target(${target}_dist ALL DEPENDS "${_zip}")
endfunction()
