# What `cmake --install` puts under the prefix (/usr/local unless --prefix says
# otherwise):
#   bin/tessaroune
#   share/tessaroune/whisper/whisper-cli and its LICENSE
#   share/applications/tessaroune.desktop
#   share/metainfo/com.tessaroune.app.metainfo.xml (what software centres show)
#   share/icons/hicolor/<size>/apps/tessaroune.png and scalable/apps/tessaroune.svg
# The folders are fixed rather than taken from GNUInstallDirs: the program looks
# for whisper-cli at <its folder>/../share/tessaroune/whisper.

set(tessaroune_whisper_dir "${TESSAROUNE_RESOURCES_DIR}/whisper")

# whisper-cli is built outside CMake (scripts/fetch-speech-runtime); when it is
# not there, say so plainly before anything is installed.
install(CODE "
  foreach(file whisper-cli LICENSE)
    if(NOT EXISTS \"${tessaroune_whisper_dir}/\${file}\")
      message(FATAL_ERROR \"${tessaroune_whisper_dir}/\${file} is missing: run scripts/setup (or scripts/fetch-speech-runtime) first\")
    endif()
  endforeach()")
install(TARGETS tessaroune RUNTIME DESTINATION bin)

install(PROGRAMS "${tessaroune_whisper_dir}/whisper-cli" DESTINATION share/tessaroune/whisper)
install(FILES "${tessaroune_whisper_dir}/LICENSE" DESTINATION share/tessaroune/whisper)

# The desktop entry names the installed program by its full path, so that it
# starts whether or not the prefix's bin folder is on the session's PATH. The
# prefix is known only at install time (--prefix), so the entry is written then.
install(CODE "set(tessaroune_desktop_template \"${CMAKE_CURRENT_LIST_DIR}/tessaroune.desktop.in\")")
install(SCRIPT "${CMAKE_CURRENT_LIST_DIR}/InstallDesktopEntry.cmake")

# The project's icons, at each size the hicolor theme has a folder for, and
# the drawing itself for any other size.
foreach(size 16 22 24 32 48 64 128 256 512)
  set(file "${size}x${size}.png")
  if(size EQUAL 256)
    set(file "128x128@2x.png")
  endif()
  install(FILES "${CMAKE_SOURCE_DIR}/icons/${file}" DESTINATION share/icons/hicolor/${size}x${size}/apps
          RENAME tessaroune.png)
endforeach()
install(FILES "${CMAKE_SOURCE_DIR}/icons/tessaroune.svg" DESTINATION share/icons/hicolor/scalable/apps)

install(FILES "${CMAKE_SOURCE_DIR}/data/com.tessaroune.app.metainfo.xml" DESTINATION share/metainfo)

# A theme folder that already has an icon cache is looked up through it only,
# so the cache must learn of the new icons; a folder without one is read
# directly. Staged installs (DESTDIR) leave this to the package's own hooks.
install(CODE "
  set(theme \"\${CMAKE_INSTALL_PREFIX}/share/icons/hicolor\")
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND EXISTS \"\${theme}/icon-theme.cache\")
    find_program(gtk_update_icon_cache gtk-update-icon-cache)
    if(gtk_update_icon_cache)
      execute_process(COMMAND \"\${gtk_update_icon_cache}\" --quiet --force --ignore-theme-index \"\${theme}\")
    endif()
  endif()")
