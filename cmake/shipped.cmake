# What every binary we ship gets: the mitigations its toolchain can give,
# symbols in a file of their own that the image names through the CodeView
# record of its debug directory, and a link map from which the third-party
# notices are written. (MinGW's mitigations apply to every image and are set
# in the top-level CMakeLists.txt.)
#   spybridge_ship(TARGET)
# and, once every shipped target is declared, the notices:
#   spybridge_notices()
# The oldest Windows this machine's images run on. Its one home is
# windows-floor.json: the header of every shipped image states it, and
# floor_check.py refuses an image that imports a function it lacks.
set(SPYBRIDGE_FLOOR_TABLE ${CMAKE_CURRENT_LIST_DIR}/windows-floor.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${SPYBRIDGE_FLOOR_TABLE})
file(READ ${SPYBRIDGE_FLOOR_TABLE} _floor_table)
string(JSON SPYBRIDGE_FLOOR GET "${_floor_table}" floors ${SPYBRIDGE_ARCH} version)
string(REPLACE "." ";" _floor "${SPYBRIDGE_FLOOR}")
list(GET _floor 0 SPYBRIDGE_FLOOR_MAJOR)
list(GET _floor 1 SPYBRIDGE_FLOOR_MINOR)
set(SPYBRIDGE_FLOOR_CHECK ${SPYBRIDGE_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/floor_check.py ${SPYBRIDGE_FLOOR_TABLE}
    ${SPYBRIDGE_ARCH})

# The floor as the image's header's OS and subsystem version: the loader
# refuses an image that asks for a later Windows than it runs on.
function(spybridge_floor target)
  if(MINGW)
    foreach(_what os subsystem)
      target_link_options(${target} PRIVATE -Wl,--major-${_what}-version,${SPYBRIDGE_FLOOR_MAJOR}
                          -Wl,--minor-${_what}-version,${SPYBRIDGE_FLOOR_MINOR})
    endforeach()
  elseif(MSVC)
    get_target_property(_type ${target} TYPE)
    set(_subsystem $<IF:$<STREQUAL:${_type},EXECUTABLE>,console,windows>)
    target_link_options(${target} PRIVATE /subsystem:${_subsystem},${SPYBRIDGE_FLOOR})
    # (Visual C++'s link.exe takes the OS version from the subsystem's.)
    if(SPYBRIDGE_CLANG_CL)
      target_link_options(${target} PRIVATE /osversion:${SPYBRIDGE_FLOOR})
    endif()
  endif()
endfunction()

function(spybridge_ship target)
  if(MINGW)
    spybridge_floor(${target})
    # DWARF is split off after the link into <image>.debug, which the image
    # names twice: by .gnu_debuglink (gdb, LLVM) and by the build id in its
    # CodeView record, which ld hashes from the image's contents, so the same
    # sources give the same id.
    target_compile_options(${target} PRIVATE -g)
    set(_map ${CMAKE_CURRENT_BINARY_DIR}/$<TARGET_FILE_NAME:${target}>.map)
    target_link_options(${target} PRIVATE -Wl,--build-id -Wl,-Map=${_map})
    # objcopy stamps the time into a PE it writes unless SOURCE_DATE_EPOCH
    # says otherwise; 0, as the link leaves it (--no-insert-timestamp), until
    # stamp_image.py gives the image a stamp hashed from its contents.
    set(_objcopy ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${CMAKE_OBJCOPY})
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${_objcopy} --only-keep-debug $<TARGET_FILE_NAME:${target}> $<TARGET_FILE_NAME:${target}>.debug
      COMMAND ${_objcopy} --strip-all --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug
              $<TARGET_FILE_NAME:${target}>
      COMMAND ${SPYBRIDGE_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/stamp_image.py $<TARGET_FILE_NAME:${target}>
      COMMAND ${SPYBRIDGE_FLOOR_CHECK} $<TARGET_FILE_NAME:${target}>
      WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
      VERBATIM)
    set(_symbols $<TARGET_FILE:${target}>.debug)
  elseif(MSVC)
    # Full debug information in the objects and one PDB at the link, named
    # in the image without its build folder.
    target_compile_options(${target} PRIVATE /Z7)
    target_link_options(${target} PRIVATE /DEBUG:FULL /PDBALTPATH:%_PDB% /OPT:REF /OPT:ICF /INCREMENTAL:NO)
    # ASLR and DEP; on 64-bit machines high-entropy ASLR, on x64 shadow
    # stacks (CET), on x86 a SafeSEH table (lld-link marks an image with no
    # handler NO_SEH).
    target_link_options(${target} PRIVATE /DYNAMICBASE /NXCOMPAT)
    spybridge_floor(${target})
    if(SPYBRIDGE_CLANG_CL)
      add_custom_command(TARGET ${target} POST_BUILD COMMAND ${SPYBRIDGE_FLOOR_CHECK} $<TARGET_FILE:${target}> VERBATIM)
    endif()
    if(SPYBRIDGE_ARCH STREQUAL "x86")
      target_link_options(${target} PRIVATE /SAFESEH)
    else()
      target_link_options(${target} PRIVATE /HIGHENTROPYVA $<$<STREQUAL:${SPYBRIDGE_ARCH},x64>:/CETCOMPAT>)
    endif()
    # Control Flow Guard: the compiler lists every function whose address is
    # taken and the linker gathers them into the table the load configuration
    # names (src/loadconfig.c on clang-cl, the run-time's with Visual C++).
    target_compile_options(${target} PRIVATE /guard:cf)
    target_link_options(${target} PRIVATE /guard:cf)
    if(SPYBRIDGE_CLANG_CL)
      # No build path inside the PDB either: sources and objects are named
      # relative to fixed roots, as the MinGW builds' DWARF is.
      # lld-link records its command line in the PDB and hashes the PDB into
      # the image's GUID (/Brepro), so what it is given is relative to the
      # folder it links in (a build folder always sits at the same place
      # below the sources).
      target_compile_options(${target} PRIVATE /clang:-gno-codeview-command-line
        /clang:-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=/spybridge/
        /clang:-ffile-prefix-map=${PROJECT_BINARY_DIR}/=/spybridge-build/)
      # Each object names itself in the PDB: by its name alone.
      get_target_property(_sources ${target} SOURCES)
      foreach(_source IN LISTS _sources)
        if(_source MATCHES "\\.(c|cpp)$")
          get_filename_component(_name ${_source} NAME)
          set_property(SOURCE ${_source} APPEND PROPERTY COMPILE_OPTIONS -Xclang -object-file-name=${_name}.obj)
        endif()
      endforeach()
      file(RELATIVE_PATH _pdb ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${target}.pdb)
      set(_map ${CMAKE_CURRENT_BINARY_DIR}/$<TARGET_FILE_NAME:${target}>.map)
      target_link_options(${target} PRIVATE /pdb:${_pdb} /pdbsourcepath:/spybridge-build
                          /map:$<TARGET_FILE_NAME:${target}>.map)
    else()
      # Stack cookies and the SDL checks, with the Visual C++ run-time's
      # cookie and check (the clang-cl library has its own: src/).
      target_compile_options(${target} PRIVATE /GS /sdl)
    endif()
    set(_symbols $<TARGET_PDB_FILE:${target}>)
  endif()
  if(DEFINED _map)
    set_property(GLOBAL APPEND PROPERTY SPYBRIDGE_SHIPPED ${target})
    set_property(GLOBAL APPEND PROPERTY SPYBRIDGE_LINK_MAPS ${_map})
    # Where the compiler's record of the headers each object read is kept:
    # a header-only library leaves no trace in a link map.
    set_property(GLOBAL APPEND PROPERTY SPYBRIDGE_OBJECT_DIRS
                 "$<TARGET_FILE_NAME:${target}>=${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir")
  endif()
  if(DEFINED _symbols)
    # Never in the SDK: scripts/release installs this component into an
    # archive of its own.
    install(FILES ${_symbols} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT symbols EXCLUDE_FROM_ALL)
  endif()
endfunction()

# THIRD-PARTY-NOTICES.txt of this build, from the link maps of what it ships
# and the run-time DLLs shipped beside it, traced to the Debian packages that
# provided them; installed with the SDK. (Linux hosts only: it asks dpkg.)
function(spybridge_notices)
  if(CMAKE_HOST_WIN32)
    return()
  endif()
  get_property(_targets GLOBAL PROPERTY SPYBRIDGE_SHIPPED)
  get_property(_maps GLOBAL PROPERTY SPYBRIDGE_LINK_MAPS)
  get_property(_objects GLOBAL PROPERTY SPYBRIDGE_OBJECT_DIRS)
  set(_label ${SPYBRIDGE_ARCH}-${SPYBRIDGE_RUNTIME}$<$<BOOL:${SPYBRIDGE_CLANG_CL}>:-clang-cl>)
  set(_out ${CMAKE_BINARY_DIR}/notices)
  set(_args --label ${_label} --out ${_out} --own ${CMAKE_BINARY_DIR}/src/sdk --own ${CMAKE_BINARY_DIR}/generated
            --source ${PROJECT_SOURCE_DIR} --bin ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  foreach(_map IN LISTS _maps)
    list(APPEND _args --map ${_map})
  endforeach()
  foreach(_dir IN LISTS _objects)
    list(APPEND _args --objects ${_dir})
  endforeach()
  foreach(_dll IN LISTS SPYBRIDGE_RUNTIME_DLLS)
    list(APPEND _args --shipped ${_dll})
  endforeach()
  if(SPYBRIDGE_RUNTIME_DLLS)
    list(APPEND _args --needed ${SPYBRIDGE_RUNTIME_LIST})
  endif()
  add_custom_command(OUTPUT ${_out}/THIRD-PARTY-NOTICES.txt ${_out}/third-party.json
    COMMAND ${SPYBRIDGE_PYTHON} ${PROJECT_SOURCE_DIR}/scripts/notices.py build ${_args}
    DEPENDS ${_targets} ${PROJECT_SOURCE_DIR}/scripts/notices.py
    COMMENT "Third-party notices of this build" VERBATIM)
  add_custom_target(spybridge_notices ALL DEPENDS ${_out}/THIRD-PARTY-NOTICES.txt)
  install(FILES ${_out}/THIRD-PARTY-NOTICES.txt DESTINATION ${CMAKE_INSTALL_DOCDIR})
endfunction()
