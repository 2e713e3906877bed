# cmake -DSRC=... -DDST=... -P copy_if_missing.cmake: copies SRC to DST unless DST exists,
# whole (through a temporary file renamed into place).
if(NOT EXISTS "${DST}")
  get_filename_component(dst_dir "${DST}" DIRECTORY)
  file(MAKE_DIRECTORY "${dst_dir}")
  file(COPY_FILE "${SRC}" "${DST}.tmp")
  file(RENAME "${DST}.tmp" "${DST}")
endif()
