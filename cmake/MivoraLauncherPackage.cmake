# The maker's release archive of the launcher, mivora-launcher-<version>-win32.zip in build/win32
# (cmake --build --preset win32 --target package): Launcher.exe as built, a commented sample
# MIVORA.ini, a README.txt that says where the launcher goes and what it was built with, and
# SHA256SUMS over those three. The texts are in packaging/launcher/.
set(launcher_files ${CMAKE_SOURCE_DIR}/packaging/launcher)
set(gen ${CMAKE_BINARY_DIR}/generated/package)

if(MIVORA_PUBLIC_KEY)
  file(SHA256 "${MIVORA_PUBLIC_KEY}" key_hash)
  set(MIVORA_KEY_TEXT "built in; SHA-256 of the PEM file: ${key_hash}")
else()
  set(MIVORA_KEY_TEXT "NONE: this launcher never starts an upgrader (build with -DMIVORA_PUBLIC_KEY=...)")
  message(WARNING "The release launcher is built without MIVORA_PUBLIC_KEY: it never starts an upgrader")
endif()
set(MIVORA_LAUNCHER_VERSION ${PROJECT_VERSION})

# Windows line ends for the texts a maker opens on Windows.
foreach(text MIVORA.ini README.txt)
  if(EXISTS ${launcher_files}/${text}.in)
    configure_file(${launcher_files}/${text}.in ${gen}/${text}.lf @ONLY)
  else()
    configure_file(${launcher_files}/${text} ${gen}/${text}.lf COPYONLY)
  endif()
  file(READ ${gen}/${text}.lf content)
  string(REPLACE "\n" "\r\n" content "${content}")
  file(WRITE ${gen}/${text}.new "${content}")
  file(COPY_FILE ${gen}/${text}.new ${gen}/${text} ONLY_IF_DIFFERENT)
endforeach()

install(TARGETS Launcher RUNTIME DESTINATION .)
install(FILES ${gen}/MIVORA.ini ${gen}/README.txt DESTINATION .)
# Hashes of the files as they go into the archive, written beside them in sha256sum's format.
install(CODE [[
  set(folder "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(sums "")
  foreach(name Launcher.exe MIVORA.ini README.txt)
    file(SHA256 "${folder}/${name}" hash)
    string(APPEND sums "${hash}  ${name}\n")
  endforeach()
  file(WRITE "${folder}/SHA256SUMS" "${sums}")
]])

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME mivora-launcher)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME mivora-launcher-${PROJECT_VERSION}-win32)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
