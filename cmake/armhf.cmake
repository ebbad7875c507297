# SPDX-License-Identifier: MIT
# Cross-build for the car's board (32-bit ARM, hard float), with qemu-user so
# that the test suite runs the ARM binaries on a PC.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(ROVER_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${ROVER_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ROVER_TRIPLET}-g++)
set(CMAKE_STRIP ${ROVER_TRIPLET}-strip)

set(CMAKE_FIND_ROOT_PATH /usr/${ROVER_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/${ROVER_TRIPLET})
