# The Debian package, made by CPack from the install() rules: `make deb`, or `cpack` in a
# configured build directory. Every installed file goes in, whichever subdirectory installs it;
# no component is named here, so one added later needs nothing in this file.

set(CORVEL_PACKAGE_MAINTAINER "corvel maintainers <maintainers@users.noreply.c-seed-28693b78.example>"
    CACHE STRING "Maintainer field of the Debian package")
# The project's page; override it with -DCORVEL_HOMEPAGE=... for a build published elsewhere.
set(CORVEL_HOMEPAGE "https://github.com/corvel/corvel" CACHE STRING "Homepage of the packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvel)
set(CPACK_PACKAGE_VENDOR corvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${CORVEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "terminal sessions that outlive their windows")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Release binaries carry their symbol tables; the package does not need them.
set(CPACK_STRIP_FILES TRUE)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CORVEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${CORVEL_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# corvel_VERSION-RELEASE_ARCH.deb, as Debian names its packages.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The Depends line comes from the shared libraries the binaries link (dpkg-shlibdeps, from
# dpkg-dev; CPack also needs `file`). corvel-session is static on Linux and adds nothing.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The long description under the summary line; CPack indents it and turns the blank line into
# the paragraph break the control file wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "corvel-session keeps one terminal session alive for its whole life: it starts a
login shell on a pseudo-terminal (or any program behind pipes), keeps the last
1.5 MiB of output as history, and serves one client at a time over a Unix-domain
socket. A terminal window can detach and attach again later without the shell
ending; every attach gets the history first, then live output.

corvel starts, attaches to, lists, watches and ends these sessions, also on
other machines over ssh: dtach-style detaching, without a terminal multiplexer.")
# Moves the zsh completion to Debian's directory and compresses the man pages.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb-layout.cmake)

include(CPack)
