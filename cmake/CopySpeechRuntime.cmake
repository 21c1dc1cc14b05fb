# Puts whisper-cli and its licence from FROM (resources/whisper, where
# scripts/fetch-speech-runtime builds them) into TO (the whisper folder beside
# the executable in the build tree), where the program looks for them first, so
# a build folder anywhere finds them. A file missing from FROM is removed from
# TO, so no stale copy outlives its source. The folder is made 0755: the
# program takes whisper-cli only from a folder nobody but its owner can change.
#   cmake -DFROM=<folder> -DTO=<folder> -P CopySpeechRuntime.cmake
foreach(file whisper-cli LICENSE)
  if(EXISTS "${FROM}/${file}")
    file(MAKE_DIRECTORY "${TO}")
    file(CHMOD "${TO}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    # Copied when the source differs in time stamp; its permissions come along.
    file(COPY "${FROM}/${file}" DESTINATION "${TO}")
  elseif(EXISTS "${TO}/${file}")
    file(REMOVE "${TO}/${file}")
  endif()
endforeach()
