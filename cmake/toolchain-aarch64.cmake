# Cross-build for the board (aarch64) on an amd64 Debian with the arm64 multiarch -dev packages;
# the tests run under qemu-aarch64-static with the cross sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Headers and libraries come from the multiarch tree; programs (cmake, pkg-config) from the host.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# No binfmt registration is assumed, so the emulator is always named. Programs run against the
# arm64 multiarch C library (libc6:arm64, pulled in by the -dev:arm64 packages): a fork child of
# the older cross sysroot's C library spins forever under qemu-user.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static;-L;/)
