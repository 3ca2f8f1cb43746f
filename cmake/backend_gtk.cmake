# The GTK backend: GTK 3, WebKitGTK (webkit2gtk-4.1) and GLib, in two halves.
# brell_platform_glib (platform/glib/): the GLib half, without windows: main loop, timers, well-known folders,
# files, text (Pango), processes, background jobs, the readiness request (libsoup), the settings file. Code for
# one kernel is named for it (*_linux.cpp) and built only there.
# brell_platform_gtk (platform/gtk/): the GTK 3 + WebKitGTK half: the application, the desktop session, window,
# web views, menu, dialogs; and the web process extension that the bundle carries.
#
# What every backend file gives the top-level build:
#   brell_backend_base      what a program without windows links (every platform/*.h but application.h,
#                           desktop_session.h and ui.h)
#   brell_backend           what the app links: all of platform/*.h
#   BRELL_BACKEND_LAYERS    its folders under platform/, bottom up, for the layer check
#   BRELL_BACKEND_BUNDLE    targets that the app bundle needs beside the executable
# Its libraries depend on check_layers, see none of the logic and keep their toolkits' include folders private.

find_package(PkgConfig REQUIRED)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0 gio-unix-2.0)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
pkg_check_modules(PANGO REQUIRED IMPORTED_TARGET pango)
pkg_check_modules(WEBEXT REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)

set(BRELL_BACKEND_LAYERS platform/glib platform/gtk)

file(GLOB BRELL_PLATFORM_GLIB_SOURCES CONFIGURE_DEPENDS platform/glib/*.cpp)
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  list(FILTER BRELL_PLATFORM_GLIB_SOURCES EXCLUDE REGEX "_linux\\.cpp$")
endif()
add_library(brell_platform_glib STATIC ${BRELL_PLATFORM_GLIB_SOURCES})
target_link_libraries(brell_platform_glib PUBLIC brell_platform PRIVATE PkgConfig::GLIB PkgConfig::SOUP PkgConfig::PANGO)
add_dependencies(brell_platform_glib check_layers)

file(GLOB BRELL_PLATFORM_GTK_SOURCES CONFIGURE_DEPENDS platform/gtk/gtk_*.cpp)
add_library(brell_platform_gtk STATIC ${BRELL_PLATFORM_GTK_SOURCES})
# The application id used when the logic hands over none that GLib accepts.
target_compile_definitions(brell_platform_gtk PRIVATE BRELL_DEFAULT_APPLICATION_ID="${BRELL_BUNDLE_IDENTIFIER}")
target_link_libraries(brell_platform_gtk PUBLIC brell_platform_glib PRIVATE PkgConfig::GTK PkgConfig::GLIB)
add_dependencies(brell_platform_gtk check_layers)

# The web process extension, loaded by the app's web processes from the bundle: it tells the app which frame
# posted a script message.
add_library(brell_web_extension MODULE platform/gtk/web_extension/brell_web_extension.cpp)
target_link_libraries(brell_web_extension PRIVATE PkgConfig::WEBEXT)
# Loaded into WebKit's own web process, which carries no sanitizer runtime: always built without one.
set_property(TARGET brell_web_extension PROPERTY COMPILE_OPTIONS -Wall -Wextra -Wpedantic -Wshadow)
set_property(TARGET brell_web_extension PROPERTY LINK_OPTIONS "")
set_target_properties(brell_web_extension PROPERTIES
  PREFIX "" OUTPUT_NAME "brell-osk-web-extension"
  LIBRARY_OUTPUT_DIRECTORY "${BRELL_BUNDLE_CONTENTS}/Frameworks/web-extensions")

add_library(brell_backend_base INTERFACE)
target_link_libraries(brell_backend_base INTERFACE brell_platform_glib)
add_library(brell_backend INTERFACE)
target_link_libraries(brell_backend INTERFACE brell_platform_gtk)
set(BRELL_BACKEND_BUNDLE brell_web_extension)
