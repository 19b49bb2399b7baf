# The Windows program's resources: the manifest (resource 1) and icon group 2, whose
# .ico is drawn from the product mark at build time. Included for the quarro-studio
# target; wWinMain needs -municode.
find_program(QS_NODE node REQUIRED)
set(QS_RESOURCE_OUT ${PROJECT_BINARY_DIR}/resources)
set(QS_ICON ${QS_RESOURCE_OUT}/quarro-studio.ico)
add_custom_command(OUTPUT ${QS_ICON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QS_RESOURCE_OUT}
  COMMAND ${QS_NODE} ${PROJECT_SOURCE_DIR}/resources/make-icon.mjs ${QS_ICON}
  DEPENDS ${PROJECT_SOURCE_DIR}/resources/make-icon.mjs ${PROJECT_SOURCE_DIR}/scripts/draw-mark.mjs
  COMMENT "Drawing the program icon"
  VERBATIM)
# The manifest carries the program's version as its four-part assembly version.
configure_file(${PROJECT_SOURCE_DIR}/resources/quarro-studio.manifest.in
  ${QS_RESOURCE_OUT}/quarro-studio.manifest @ONLY)
set_source_files_properties(${PROJECT_SOURCE_DIR}/resources/quarro-studio.rc PROPERTIES
  OBJECT_DEPENDS "${QS_ICON};${QS_RESOURCE_OUT}/quarro-studio.manifest")
target_sources(quarro-studio PRIVATE ${QS_ICON})
target_include_directories(quarro-studio PRIVATE ${PROJECT_SOURCE_DIR}/resources ${QS_RESOURCE_OUT})
target_link_options(quarro-studio PRIVATE -municode)
