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
# Set, the `notarize` target sends the signed bundle to Apple's notary service and staples the ticket
# (scripts/notarize_macos.sh). The profile only names credentials kept in the keychain.
set(TARNWICK_NOTARY_PROFILE "" CACHE STRING
    "Keychain profile of the notary credentials (made with: xcrun notarytool store-credentials <name>)")
set(TARNWICK_BUNDLE_NAME "Tarnwick")
set(TARNWICK_BUNDLE_IDENTIFIER "app.tarnwick.Tarnwick")
set(TARNWICK_BUNDLE_VERSION "${PROJECT_VERSION}")
set(TARNWICK_BUNDLE_ICON "Tarnwick.icns")
set(TARNWICK_MICROPHONE_USAGE
    "Tarnwick records your voice while you hold the dictation hotkey, and only then, to turn it into text.")
set(TARNWICK_BUNDLE_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})

# The hardened runtime turns on library validation: every library the process loads must be signed by Apple or by the
# same team as the executable. An ad-hoc or self-signed signature carries no team, so the bundled libraries are
# refused and Tarnwick.app does not launch at all. Only an identity Apple issued to a team can sign with it; a
# certificate's SHA-1 hash is looked up in the keychain to find its name.
function(tarnwick_identity_name identity out)
  set(name "${identity}")
  if(identity MATCHES "^[0-9A-Fa-f]{40}$")
    find_program(TARNWICK_SECURITY_PROGRAM security)
    if(TARNWICK_SECURITY_PROGRAM)
      execute_process(COMMAND ${TARNWICK_SECURITY_PROGRAM} find-identity -v -p codesigning
                      OUTPUT_VARIABLE identities ERROR_QUIET)
      string(TOUPPER "${identity}" hash)
      if(identities MATCHES "${hash} \"([^\"]+)\"")
        set(name "${CMAKE_MATCH_1}")
      endif()
    endif()
  endif()
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

function(tarnwick_check_signing identity hardened)
  if(NOT hardened)
    return()
  endif()
  tarnwick_identity_name("${identity}" name)
  # Apple's certificates are named "<kind>: <holder> (<team id>)".
  set(team_identity "^(Developer ID Application|Apple Development|Apple Distribution|Mac Developer): .+ \\([A-Z0-9]+\\)$")
  if(NOT name MATCHES "${team_identity}")
    message(FATAL_ERROR "TARNWICK_CODESIGN_HARDENED_RUNTIME=ON needs a signing identity Apple issued to a team "
                        "(\"Developer ID Application: <name> (<team id>)\"), not \"${identity}\": under the hardened "
                        "runtime macOS loads only libraries signed by the executable's team, and an ad-hoc or "
                        "self-signed signature has none, so Tarnwick.app would not launch. Turn the hardened runtime "
                        "off for local builds, or sign with a Developer ID certificate.")
  endif()
endfunction()

# `cmake --build build --target notarize`: the built bundle notarised and stapled, when notary credentials are given.
# The notary service refuses a bundle without the hardened runtime, so that combination is refused here already.
function(tarnwick_add_notarize_target target)
  if(NOT TARNWICK_NOTARY_PROFILE)
    return()
  endif()
  if(NOT TARNWICK_CODESIGN_HARDENED_RUNTIME)
    message(FATAL_ERROR "TARNWICK_NOTARY_PROFILE is set but TARNWICK_CODESIGN_HARDENED_RUNTIME is OFF: the notary "
                        "service accepts only bundles signed with the hardened runtime and a Developer ID identity")
  endif()
  add_custom_target(notarize
    COMMAND ${CMAKE_COMMAND} -E env "TARNWICK_NOTARY_PROFILE=${TARNWICK_NOTARY_PROFILE}"
            ${PROJECT_SOURCE_DIR}/scripts/notarize_macos.sh "$<TARGET_FILE_DIR:${target}>/../.."
    DEPENDS ${target}
    COMMENT "Notarising Tarnwick.app and stapling its ticket"
    USES_TERMINAL
    VERBATIM)
endfunction()

function(tarnwick_render_info_plist output)
  configure_file(${TARNWICK_BUNDLE_SOURCE_DIR}/Info.plist.in ${output} @ONLY)
endfunction()

function(tarnwick_make_app_bundle target)
  tarnwick_check_signing("${TARNWICK_CODESIGN_IDENTITY}" "${TARNWICK_CODESIGN_HARDENED_RUNTIME}")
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
            "-DDEPLOYMENT_TARGET=${TARNWICK_MINIMUM_MACOS}"
            -P ${TARNWICK_BUNDLE_SOURCE_DIR}/finish_bundle.cmake
    COMMENT "Bundling the libraries into Tarnwick.app and signing it"
    VERBATIM)
  tarnwick_add_notarize_target(${target})
  if(TARNWICK_CODESIGN_IDENTITY STREQUAL "-")
    message(STATUS "Tarnwick.app will be signed ad hoc: grant Accessibility again after each rebuild "
                   "(set TARNWICK_CODESIGN_IDENTITY to keep it)")
    if(TARGET tarnwick_platform_unit)
      target_compile_definitions(tarnwick_platform_unit PRIVATE TARNWICK_CODESIGN_ADHOC=1)
    endif()
  endif()
endfunction()
