# Cross-building for 64-bit ARM (a Raspberry Pi, a Linux VM on an ARM laptop) with Debian's cross
# compiler, g++-aarch64-linux-gnu. Debian's multiarch puts the arm64 libraries beside the host's, in
# /usr/lib/aarch64-linux-gnu, where that compiler and its linker look by themselves: libelf for arm64
# comes from `apt-get install libelf-dev:arm64` once `dpkg --add-architecture arm64` has been run.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# pkg-config must describe the arm64 libelf, not the host's. Set here rather than in the preset, so
# that it holds also when the build re-runs CMake by itself.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The host's programs (pkg-config, strip for the package) run on the host; what is linked comes from
# the arm64 side only.
set(CMAKE_STRIP aarch64-linux-gnu-strip)
