# cpack -G DEB: a package for the board (armhf, from the cross-build) or for
# the PC it was built on.
set(CPACK_PACKAGE_NAME leaf-rover)
set(CPACK_PACKAGE_CONTACT "Leaf Rover developers <dev@leaf-rover.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Leaf Rover car commands and leaf recognition pages")
set(CPACK_PACKAGING_INSTALL_PREFIX ${ROVER_BOARD_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
else()
  execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
# By hand: dpkg-shlibdeps cannot read foreign binaries. __libc_start_main
# at GLIBC_2.34 is the newest symbol version the programs use. The camera's
# live view is Debian's ustreamer.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ustreamer")
if(NOT ROVER_STATIC)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), ustreamer")
endif()
# The pages and driving are served by lighttpd; the lighty.r Lua API of the
# same-origin check came with 1.4.65.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "lighttpd (>= 1.4.65), lighttpd-modules-lua")
set(CPACK_STRIP_FILES ON)
# The install scripts apply the units, user, tmpfiles and udev rule at
# once; the lighttpd part is a conffile, enabled by the user.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/dist/deb/postinst ${PROJECT_SOURCE_DIR}/dist/deb/prerm
  ${PROJECT_SOURCE_DIR}/dist/deb/postrm ${PROJECT_SOURCE_DIR}/dist/deb/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
