# Run with cmake -P: joins each install helper script from its three parts, the common head, the platform's part
# and the common tail, into SCRIPT_DIR/install_helper_<platform>.sh (which the tests lint), and writes OUTPUT, a
# C++ file that holds the joined scripts as byte arrays, and the choice of this build (HELPER: the name of the
# script it writes at quit, SUFFIX: how the name of a download it installs ends).
#   -DHEAD=<file> -DMACOS_PART=<file> -DLINUX_PART=<file> -DTAIL=<file> -DSCRIPT_DIR=<folder>
#   -DHELPER=helperMacOS|helperLinux -DSUFFIX=.dmg|.tar.gz -DOUTPUT=<file>

# Writes `text` to `file` only when it changes, so that an unchanged script does not rebuild the library.
function(write_if_changed file text)
  if(EXISTS "${file}")
    file(READ "${file}" before)
    if(before STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${file}" "${text}")
endfunction()

function(join_script platform part out)
  file(READ "${HEAD}" head)
  file(READ "${part}" middle)
  file(READ "${TAIL}" tail)
  set(script "${SCRIPT_DIR}/install_helper_${platform}.sh")
  write_if_changed("${script}" "${head}${middle}${tail}")
  set(${out} "${script}" PARENT_SCOPE)
endfunction()

join_script(macos "${MACOS_PART}" MACOS_SCRIPT)
join_script(linux "${LINUX_PART}" LINUX_SCRIPT)

function(byte_array name file out)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # 16 bytes a line.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
  set(${out} "const unsigned char ${name}Bytes[] = {\n    ${bytes}};\n" PARENT_SCOPE)
endfunction()

byte_array(helperMacOS "${MACOS_SCRIPT}" macos)
byte_array(helperLinux "${LINUX_SCRIPT}" linux)

set(text "// Generated at build time from update/install_helper_{head,macos,linux,tail}.sh; do not edit.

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

write_if_changed("${OUTPUT}" "${text}")
