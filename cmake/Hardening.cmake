# Debian's hardening flags (what `DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags` gives on
# amd64, less its -g/-O2 which the build type sets): every build of the programs carries them, so
# the package made from a build folder is hardened without a second compile. The sanitizer and
# fuzz builds bring their own instrumentation and go without.
option(VESK_HARDENING "Build with Debian's hardening flags" ON)
if(VESK_HARDENING AND NOT VESK_SANITIZE AND NOT VESK_FUZZ)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  # The checked string and memory functions need an optimised build.
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  # Full RELRO: the relocations are resolved at load and the table made read-only.
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
