# Run with cmake -P: writes OUTPUT, a C++ file that holds the install helper scripts as byte arrays, and the
# choice of this build (HELPER: the name of the script it writes at quit, SUFFIX: how the name of a download it
# installs ends).
#   -DMACOS_SCRIPT=<file> -DLINUX_SCRIPT=<file> -DHELPER=helperMacOS|helperLinux -DSUFFIX=.dmg|.tar.gz -DOUTPUT=<file>

function(byte_array name file out)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # 16 bytes a line.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
  set(${out} "const unsigned char ${name}Bytes[] = {\n    ${bytes}};\n" PARENT_SCOPE)
endfunction()

byte_array(helperMacOS "${MACOS_SCRIPT}" macos)
byte_array(helperLinux "${LINUX_SCRIPT}" linux)

set(text "// Generated at build time from update/install_helper_*.sh; do not edit.

#include \"update/updater.h\"

namespace Updater {
namespace {

${macos}
${linux}
}  // namespace

const std::string_view helperMacOS(reinterpret_cast<const char*>(helperMacOSBytes), sizeof(helperMacOSBytes));
const std::string_view helperLinux(reinterpret_cast<const char*>(helperLinuxBytes), sizeof(helperLinuxBytes));
const std::string_view helper = ${HELPER};
const std::string_view artifactSuffix = \"${SUFFIX}\";

}  // namespace Updater
")

# Rewritten only when it changes, so that an unchanged script does not rebuild the library.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" before)
  if(before STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
