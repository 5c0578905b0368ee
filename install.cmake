# The installable tree (cmake --install, make install). A prefix holds trees side
# by side and a link "current" naming the one that runs:
#   PREFIX/current -> quillfen-VERSION
#   PREFIX/quillfen-VERSION/bin    the program and the update watcher
#   PREFIX/quillfen-VERSION/lib    libqfwhisper, whisper.cpp with ggml, the LGPL FFmpeg libraries,
#                                  web-extensions/ (the navigation guard's half in WebKit)
#   PREFIX/quillfen-VERSION/share  desktop entry, icon, licence document
# Run paths are relative to $ORIGIN only, so a tree runs wherever it is copied;
# an update unpacks a whole new tree beside it and swaps the link.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.local/opt/quillfen-desktop" CACHE PATH "where the program is installed" FORCE)
endif()
set(QF_TREE "quillfen-${PROJECT_VERSION}")

# Made at build time: the icon and the desktop entry of the tree.
add_custom_command(OUTPUT "${QF_GENERATED}/app.quillfen.desktop.png"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${QF_GENERATED}"
  COMMAND bash "${CMAKE_SOURCE_DIR}/tools/make_icon.sh" "${QF_GENERATED}/app.quillfen.desktop.png"
  DEPENDS tools/make_icon.sh VERBATIM)
add_custom_target(qf_tree_files ALL DEPENDS "${QF_GENERATED}/app.quillfen.desktop.png" "${QF_GENERATED}/licences.json")
# The program writes the user's own entry naming its installed path at start;
# this one names the program as a command.
file(WRITE "${QF_GENERATED}/app.quillfen.desktop.desktop"
  "[Desktop Entry]\nType=Application\nName=Quillfen\nExec=quillfen-desktop %U\nIcon=app.quillfen.desktop\n"
  "Terminal=false\nStartupNotify=true\nCategories=AudioVideo;Video;\n"
  "MimeType=x-scheme-handler/quillfen;application/mxf;video/mp2t;\n")

# A program or library of the tree: copied, then its run path set (none when empty).
function(qf_install_elf file destination rpath component)
  cmake_parse_arguments(ARG "" "RENAME" "" ${ARGN})
  if(ARG_RENAME)
    set(name "${ARG_RENAME}")
    install(FILES "${file}" DESTINATION "${QF_TREE}/${destination}" RENAME "${name}" COMPONENT ${component}
            PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
            ${QF_EXCLUDE_${component}})
  else()
    set(name "$<TARGET_FILE_NAME:${file}>")
    install(PROGRAMS "$<TARGET_FILE:${file}>" DESTINATION "${QF_TREE}/${destination}" COMPONENT ${component}
            ${QF_EXCLUDE_${component}})
  endif()
  set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${QF_TREE}/${destination}/${name}")
  if(rpath STREQUAL "")
    set(set_rpath "file(RPATH_REMOVE FILE \"${installed}\")")
  else()
    set(set_rpath "file(RPATH_SET FILE \"${installed}\" NEW_RPATH \"${rpath}\")")
  endif()
  install(CODE "${set_rpath}
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \"${installed}\" COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT ${component} ${QF_EXCLUDE_${component}})
endfunction()
set(QF_EXCLUDE_testsite EXCLUDE_FROM_ALL)

qf_install_elf(quillfen-desktop bin "$ORIGIN/../lib" program)
qf_install_elf(quillfen-update-watch bin "" program)
qf_install_elf(quillfen-web-extension lib/web-extensions "" program)
# The test build in a tree of its own making (cmake --install --component testsite).
qf_install_elf(quillfen-desktop-testsite bin "$ORIGIN/../lib" testsite)
get_target_property(qf_whisper_soversion qfwhisper SOVERSION)
qf_install_elf("$<TARGET_FILE:qfwhisper>" lib "$ORIGIN" program RENAME "libqfwhisper.so.${qf_whisper_soversion}")

# The libraries of tools/setup.sh, each under its soname (the shortest of its
# names). FFmpeg's carry no run path (the program loads them all itself);
# whisper.cpp's and ggml's find each other beside them.
function(qf_install_dependency dir name rpath)
  file(GLOB names RELATIVE "${dir}" "${dir}/lib${name}.so.[0-9]*")
  list(SORT names)
  list(GET names 0 soname)
  get_filename_component(real "${dir}/${soname}" REALPATH)
  qf_install_elf("${real}" lib "${rpath}" program RENAME "${soname}")
endfunction()
foreach(lib avcodec avformat avutil avfilter swscale swresample)
  qf_install_dependency("${QF_FFMPEG_PREFIX}/lib" ${lib} "")
endforeach()
foreach(lib whisper ggml ggml-base ggml-cpu)
  qf_install_dependency("${QF_WHISPER_PREFIX}/lib" ${lib} "$ORIGIN")
endforeach()

install(FILES "${QF_GENERATED}/app.quillfen.desktop.desktop" DESTINATION "${QF_TREE}/share/applications" COMPONENT program)
install(FILES "${QF_GENERATED}/app.quillfen.desktop.png" DESTINATION "${QF_TREE}/share/icons/hicolor/128x128/apps"
        COMPONENT program)
install(FILES "${QF_GENERATED}/licences.json" /usr/share/common-licenses/LGPL-2.1
        DESTINATION "${QF_TREE}/share/doc/quillfen-desktop" COMPONENT program)

# "current" names the new tree, replaced in one rename.
install(CODE "
  set(prefix \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(REMOVE \"\${prefix}/.current-install\")
  file(CREATE_LINK \"${QF_TREE}\" \"\${prefix}/.current-install\" SYMBOLIC)
  file(RENAME \"\${prefix}/.current-install\" \"\${prefix}/current\")" COMPONENT program)
