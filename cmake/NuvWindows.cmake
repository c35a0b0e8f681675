# The Windows cross build (mingw-w64, wine): where the DLLs that the programs
# load come from, the emulator line that finds them under wine, and the
# install layout of the program folder.

# The mingw runtime DLLs: libstdc++ and libgcc beside the compiler's own
# libraries, winpthread and Debian's zlib in the mingw-w64 root; Qt and its
# plugins in the cache folder of tools/build-windows-deps.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
                OUTPUT_VARIABLE nuv_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(NUV_MINGW_COMPILER_DLL_DIR ${nuv_libstdcxx} DIRECTORY)
set(NUV_MINGW_ROOT_DLL_DIR /usr/x86_64-w64-mingw32/lib)
set(NUV_WINDOWS_RUNTIME_DLLS
  ${NUV_MINGW_COMPILER_DLL_DIR}/libstdc++-6.dll
  ${NUV_MINGW_COMPILER_DLL_DIR}/libgcc_s_seh-1.dll
  ${NUV_MINGW_ROOT_DLL_DIR}/libwinpthread-1.dll
  ${NUV_WINDOWS_DEPS_PREFIX}/bin/zlib1.dll)
foreach(dll IN LISTS NUV_WINDOWS_RUNTIME_DLLS)
  if(NOT EXISTS ${dll})
    message(FATAL_ERROR "Windows runtime DLL not found: ${dll}")
  endif()
endforeach()

# Tests run under wine with these folders in front of PATH.
set(CMAKE_CROSSCOMPILING_EMULATOR
  ${CMAKE_SOURCE_DIR}/cmake/wine-run
  --dll-dir ${NUV_WINDOWS_DEPS_PREFIX}/bin
  --dll-dir ${NUV_MINGW_COMPILER_DLL_DIR}
  --dll-dir ${NUV_MINGW_ROOT_DLL_DIR})

# The offscreen platform of Qt for Windows finds fonts only in the folder of
# QT_QPA_FONTDIR: the tests get the fonts the Linux tests fall back to
# beside the embedded ones (fonts-dejavu-core), or text without a glyph in
# the embedded font would be drawn as boxes.
set(NUV_WINDOWS_TEST_ENV "QT_QPA_FONTDIR=Z:/usr/share/fonts/truetype/dejavu")

# What the program folder needs besides the programs, which install
# themselves into it. Called after every subsystem folder is read.
function(nuv_windows_install)
  # Qt: the four libraries and the plugins a window program with TLS needs.
  # Qt looks for plugin folders beside the program.
  set(qt ${NUV_WINDOWS_DEPS_PREFIX})
  install(FILES ${qt}/bin/Qt6Core.dll ${qt}/bin/Qt6Gui.dll ${qt}/bin/Qt6Widgets.dll ${qt}/bin/Qt6Network.dll
          DESTINATION .)
  foreach(plugin_dir platforms styles tls imageformats)
    file(GLOB plugins ${qt}/plugins/${plugin_dir}/*.dll)
    if(NOT plugins)
      message(FATAL_ERROR "No Qt plugins in ${qt}/plugins/${plugin_dir}")
    endif()
    install(FILES ${plugins} DESTINATION ${plugin_dir})
  endforeach()
  install(FILES ${NUV_WINDOWS_RUNTIME_DLLS} DESTINATION .)
  # Qt's Russian texts, where the program looks for them (src/ui/qt_translations.h).
  install(FILES ${NUV_QT_TRANSLATIONS_DIR}/qtbase_ru.qm DESTINATION translations)
endfunction()
