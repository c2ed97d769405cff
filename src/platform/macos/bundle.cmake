# The macOS application bundle: Tarnwick.app with its Info.plist, its icon and the offline speech worker script in
# Contents/Resources (the offline engine looks for it in ../Resources next to the executable's folder).
# Included by src/CMakeLists.txt on Apple, and by the macOS checks on other systems, which render the Info.plist only.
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
  set_target_properties(${target} PROPERTIES
    MACOSX_BUNDLE TRUE
    OUTPUT_NAME ${TARNWICK_BUNDLE_NAME}
    MACOSX_BUNDLE_INFO_PLIST ${plist})
endfunction()
