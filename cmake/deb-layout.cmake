# Run by CPack between staging the installed files and building the package from them
# (CPACK_PRE_BUILD_SCRIPTS): puts the staged files where a Debian system looks for them.
#   - zsh completion: `cmake --install` uses share/zsh/site-functions, which zsh searches under
#     /usr/local and Homebrew's prefix; Debian's zsh searches /usr/share/zsh/vendor-completions
#     for packaged ones instead.
#   - man pages are compressed (gzip -9n: no name or time stamp, so the bytes are reproducible),
#     as Debian installs them; man reads them either way.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()

set(share "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share")

file(GLOB zsh_functions "${share}/zsh/site-functions/*")
if(zsh_functions)
    file(MAKE_DIRECTORY "${share}/zsh/vendor-completions")
    foreach(path IN LISTS zsh_functions)
        get_filename_component(name "${path}" NAME)
        file(RENAME "${path}" "${share}/zsh/vendor-completions/${name}")
    endforeach()
    file(REMOVE_RECURSE "${share}/zsh/site-functions")
endif()

file(GLOB_RECURSE man_pages "${share}/man/*.[0-9]")
foreach(page IN LISTS man_pages)
    execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "gzip ${page} failed: ${status}")
    endif()
endforeach()
