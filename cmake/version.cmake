# Writes OUT, the source that gives the programs their version: the project version and, when
# SOURCE_DIR is a git checkout and git is at hand, the commit it is built from ("-dirty" when it
# has uncommitted changes). Run at every build; the file changes only when the text does, so an
# unchanged commit rebuilds nothing.
set(commit "")
if(EXISTS "${SOURCE_DIR}/.git" AND GIT)
  execute_process(
    COMMAND "${GIT}" -C "${SOURCE_DIR}" describe --always --dirty --abbrev=12 --exclude=*
    OUTPUT_VARIABLE described
    RESULT_VARIABLE status
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  if(status EQUAL 0)
    set(commit "${described}")
  endif()
endif()
configure_file("${TEMPLATE}" "${OUT}" @ONLY)
