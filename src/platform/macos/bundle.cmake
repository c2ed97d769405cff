# The macOS application bundle: Tarnwick.app with its Info.plist, its icon and the offline speech worker script in
# Contents/Resources (the offline engine looks for it in ../Resources next to the executable's folder), the non-system
# libraries in Contents/Frameworks, signed after every link (finish_bundle.cmake).
# Included by src/CMakeLists.txt on Apple, and by the macOS checks on other systems, which render the Info.plist only.
include(${CMAKE_CURRENT_LIST_DIR}/minimum_macos.cmake)
if(CMAKE_OSX_DEPLOYMENT_TARGET)
  # One value for the compiler and the plist, whichever way it was chosen.
  set(TARNWICK_MINIMUM_MACOS "${CMAKE_OSX_DEPLOYMENT_TARGET}")
endif()
# macOS ties the Accessibility and microphone grants to the code signature: "-" (ad hoc) changes with every build, a
# certificate's identity (a local self-signed one, or Developer ID for releases) keeps them. See the README.
set(TARNWICK_CODESIGN_IDENTITY "-" CACHE STRING "Identity that signs Tarnwick.app (\"-\" signs ad hoc)")
option(TARNWICK_CODESIGN_HARDENED_RUNTIME "Sign with the hardened runtime and a secure timestamp (releases)" OFF)
set(TARNWICK_BUNDLE_NAME "Tarnwick")
set(TARNWICK_BUNDLE_IDENTIFIER "app.tarnwick.Tarnwick")
set(TARNWICK_BUNDLE_VERSION "${PROJECT_VERSION}")
set(TARNWICK_BUNDLE_ICON "Tarnwick.icns")
set(TARNWICK_MINIMUM_MACOS "12.0")
set(TARNWICK_MICROPHONE_USAGE
    "Tarnwick records your voice while you hold the dictation hotkey, and only then, to turn it into text.")
set(TARNWICK_BUNDLE_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(tarnwick_render_info_plist output)
  configure_file(${TARNWICK_BUNDLE_SOURCE_DIR}/Info.plist.in ${output} @ONLY)
endfunction()

function(tarnwick_make_app_bundle target)
  set(plist ${CMAKE_CURRENT_BINARY_DIR}/Info.plist)
  tarnwick_render_info_plist(${plist})
  set(icon ${TARNWICK_BUNDLE_SOURCE_DIR}/${TARNWICK_BUNDLE_ICON})
  set(worker ${PROJECT_SOURCE_DIR}/scripts/offline_worker.py)
  target_sources(${target} PRIVATE ${icon} ${worker})
  set_source_files_properties(${icon} ${worker} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
  # The bundle is Tarnwick.app: the restart route and the updater open and replace a bundle of that name.
  # The executable looks for its libraries in the bundle only, never in the build machine's library folders.
  set_target_properties(${target} PROPERTIES
    MACOSX_BUNDLE TRUE
    OUTPUT_NAME ${TARNWICK_BUNDLE_NAME}
    MACOSX_BUNDLE_INFO_PLIST ${plist}
    BUILD_WITH_INSTALL_RPATH TRUE
    INSTALL_RPATH "@executable_path/../Frameworks")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} "-DAPP=$<TARGET_FILE_DIR:${target}>/../.." "-DEXECUTABLE=$<TARGET_FILE_NAME:${target}>"
            "-DIDENTITY=${TARNWICK_CODESIGN_IDENTITY}"
            "-DENTITLEMENTS=${TARNWICK_BUNDLE_SOURCE_DIR}/Tarnwick.entitlements"
            "-DHARDENED_RUNTIME=${TARNWICK_CODESIGN_HARDENED_RUNTIME}"
            -P ${TARNWICK_BUNDLE_SOURCE_DIR}/finish_bundle.cmake
    COMMENT "Bundling the libraries into Tarnwick.app and signing it"
    VERBATIM)
  if(TARNWICK_CODESIGN_IDENTITY STREQUAL "-")
    message(STATUS "Tarnwick.app will be signed ad hoc: grant Accessibility again after each rebuild "
                   "(set TARNWICK_CODESIGN_IDENTITY to keep it)")
    if(TARGET tarnwick_platform_unit)
      target_compile_definitions(tarnwick_platform_unit PRIVATE TARNWICK_CODESIGN_ADHOC=1)
    endif()
  endif()
endfunction()
