# Cross build for 64-bit Arm Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) and multiarch libraries (libssl-dev:arm64,
# libgtest-dev:arm64 after `dpkg --add-architecture arm64`).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# FindOpenSSL asks pkg-config first; without this it answers for the build
# machine's libraries.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# Boost is header-only for us (netcore compiles Asio and Beast), so the build
# machine's Boost package serves; the cross compiler already searches
# /usr/include after its own directories.
execute_process(COMMAND dpkg-architecture -qDEB_BUILD_MULTIARCH OUTPUT_VARIABLE _kestrel_build_multiarch
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(_kestrel_build_multiarch)
  set(Boost_DIR "/usr/lib/${_kestrel_build_multiarch}/cmake/Boost-1.81.0" CACHE PATH "the build machine's Boost")
endif()

# Lets gtest_discover_tests and ctest run the test programs on the build
# machine.
find_program(KESTREL_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(KESTREL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KESTREL_QEMU_AARCH64};-L;/usr/aarch64-linux-gnu")
endif()
